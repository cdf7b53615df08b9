/*
 * Turns code points into one to four UTF-8 bytes; Latin1ToUtf8 settles control characters first
 * and sends the rest through AppendUtf8.
 */
#include "base/Utf8.h"

namespace quill::base {

void AppendUtf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        cp = kReplacementCharacter;
    }
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // U+00E9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string Latin1ToUtf8(std::string_view latin1, Latin1Controls controls) {
    std::string out;
    // Room for one byte in eight to double; more than that only makes the string grow.
    out.reserve(latin1.size() + latin1.size() / 8);
    for (const char ch : latin1) {
        // Without the cast a signed char such as 0xE9 would widen to a huge code point and come
        // out as U+FFFD.
        const auto c = static_cast<unsigned char>(ch);
        if (controls == Latin1Controls::Masked && IsControl(c)) {
            out.push_back('?');
        } else if (controls == Latin1Controls::ZeroReplaced && c == 0) {
            AppendUtf8(out, kReplacementCharacter);
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

} // namespace quill::base
