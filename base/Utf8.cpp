/*
 * Encodes code points as UTF-8 and decodes them again, both holding to the same limits: no
 * surrogates and nothing above U+10FFFF. Latin1ToUtf8 builds on AppendUtf8, since a Latin-1 byte's
 * value is its code point.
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
        // U+00E9 shows the split: 0xE9 >> 6 is 3, giving 0xC3, and the low six bits 0x29 give
        // 0xA9.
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

size_t Utf8Sequence(std::string_view text, size_t at, char32_t* cp) {
    if (at >= text.size()) {
        return 0;
    }
    const auto b = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    const unsigned char lead = b(0);
    size_t n = 0;
    char32_t v = 0;
    char32_t least = 0;
    if (lead < 0x80) {
        *cp = lead;
        // 0xC0 and 0xC1 are left out below, as they could only start overlong forms.
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
        v = lead & 0x1Fu;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        v = lead & 0x0Fu;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        v = lead & 0x07u;
        least = 0x10000;
    } else {
        return 0;
    }
    // Subtracting cannot wrap, because `at` is already known to be below the size.
    if (text.size() - at < n) {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) {
            return 0;
        }
        v = (v << 6) | (b(i) & 0x3Fu);
    }
    // E0 80 80 has valid continuation bytes but yields 0, below the least of 0x800, so it is
    // refused here.
    if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
        return 0;
    }
    *cp = v;
    return n;
}

std::string Latin1ToUtf8(std::string_view latin1, Latin1Controls controls) {
    std::string out;
    // Bytes from 0x80 up take two bytes; the extra eighth saves regrowing for mostly ASCII text.
    out.reserve(latin1.size() + latin1.size() / 8);
    for (const char ch : latin1) {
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
