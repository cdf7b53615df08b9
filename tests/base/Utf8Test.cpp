// Code points and Latin-1 text as UTF-8, at the edges where the length of a sequence changes and
// where a value has no UTF-8 form.
#include "base/Utf8.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace quill::base {
namespace {

// Starts from an empty string, so the result is exactly the bytes AppendUtf8 adds for this one
// code point. The edge table and the full sweep both compare through it.
std::string Encoded(char32_t cp) {
    std::string out;
    AppendUtf8(out, cp);
    return out;
}

// U+FFFD in UTF-8. The tests expect it for surrogates, for values above 0x10FFFF and for a zero
// byte under ZeroReplaced.
const std::string kReplacement = "\xEF\xBF\xBD";

// Every reader of UTF-8 decodes through one function: what it takes for a character and what not.
TEST(Utf8, SequencesAreWellFormedOrNone) {
    struct Case {
        std::string bytes;
        size_t length;
        char32_t cp;
    };
    const Case cases[] = {
        {"A", 1, 0x41},
        {std::string(1, '\0'), 1, 0},
        {"\xC2\xB4", 2, 0xB4},
        {"\xE2\x82\xAC", 3, 0x20AC},
        {"\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
        {"\xC3", 0, 0}, // cut short
        {"\xC3"
         "A",
         0, 0},                     // no continuation byte
        {"\x80", 0, 0},             // a continuation byte on its own
        {"\xC0\x80", 0, 0},         // overlong
        {"\xE0\x82\x9B", 0, 0},     // overlong CSI
        {"\xF0\x8F\xBF\xBF", 0, 0}, // overlong
        {"\xED\xA0\x80", 0, 0},     // a surrogate
        {"\xF4\x90\x80\x80", 0, 0}, // past U+10FFFF
        {"\xF5\x80\x80\x80", 0, 0},
    };
    for (const Case& c : cases) {
        char32_t cp = 0;
        EXPECT_EQ(Utf8Sequence(c.bytes, 0, &cp), c.length) << c.bytes;
        if (c.length != 0) {
            EXPECT_EQ(cp, c.cp) << c.bytes;
        }
    }
    char32_t cp = 0;
    EXPECT_EQ(Utf8Sequence("ab\xC3\xA9", 2, &cp), 2u);
    EXPECT_EQ(cp, 0xE9u);
    EXPECT_EQ(Utf8Sequence("ab", 2, &cp), 0u);
}

TEST(Utf8, CodePointsAtTheEdges) {
    struct Case {
        char32_t cp;
        // A std::string, because the expected form of U+0000 is one zero byte, which a C string
        // could not hold.
        std::string bytes;
    };
    const Case cases[] = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0xB4, "\xC2\xB4"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFD, kReplacement},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        // No UTF-8 form: a surrogate on its own or a value past Unicode's last.
        {0xD800, kReplacement},
        {0xDBFF, kReplacement},
        {0xDC00, kReplacement},
        {0xDFFF, kReplacement},
        {0x110000, kReplacement},
        {0xFFFFFFFF, kReplacement},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Encoded(c.cp), c.bytes) << std::hex << "U+" << static_cast<uint32_t>(c.cp);
    }
    // Appending to text that is not empty shows that the bytes already there are kept.
    std::string appended = "a";
    AppendUtf8(appended, 0x20AC);
    EXPECT_EQ(appended, "a\xE2\x82\xAC");
}

// Every scalar value against an independent decoder: nlohmann-json's reading of \u escapes.
TEST(Utf8, EveryScalarValueAsAJsonReaderDecodesIt) {
    // The longest escape is a surrogate pair: two quotes and twelve characters, 15 bytes with the
    // terminator.
    char escape[32];
    for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            continue;
        }
        if (cp < 0x10000) {
            std::snprintf(escape, sizeof escape, "\"\\u%04X\"", static_cast<unsigned>(cp));
        } else {
            // JSON writes a value above 0xFFFF as two surrogates. For 0x10FFFF, v is 0xFFFFF,
            // which gives D800 + 3FF = DBFF and DC00 + 3FF = DFFF.
            const unsigned v = static_cast<unsigned>(cp) - 0x10000;
            std::snprintf(escape, sizeof escape, "\"\\u%04X\\u%04X\"", 0xD800 + (v >> 10),
                          0xDC00 + (v & 0x3FF));
        }
        const std::string expected = nlohmann::json::parse(escape).get<std::string>();
        const std::string got = Encoded(cp);
        // Stops at the first mismatch, since one wrong range could otherwise report up to a
        // million failures.
        if (got != expected) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp);
            return;
        }
    }
}

TEST(Utf8, Latin1AsEachCallerTreatsControls) {
    struct Case {
        const char* name;
        std::string latin1;
        Latin1Controls controls;
        std::string utf8;
    };
    // The length is given because the literal starts with a zero byte; read as a C string it would
    // be empty.
    const std::string edges("\x00\x01\x1F\x20\x7E\x7F\x80\x9F\xA0\xB4\xFF", 11);
    const Case cases[] = {
        {"empty", "", Latin1Controls::Keep, ""},
        {"every byte kept (JSON escapes the controls)", edges, Latin1Controls::Keep,
         std::string("\x00\x01\x1F\x20\x7E\x7F", 6) + "\xC2\x80\xC2\x9F\xC2\xA0\xC2\xB4\xC3\xBF"},
        {"a zero byte replaced for the stores", edges, Latin1Controls::ZeroReplaced,
         kReplacement + "\x01\x1F\x20\x7E\x7F\xC2\x80\xC2\x9F\xC2\xA0\xC2\xB4\xC3\xBF"},
        {"controls masked for a terminal", edges, Latin1Controls::Masked,
         "??? ~???\xC2\xA0\xC2\xB4\xC3\xBF"},
        {"a line break and an escape masked", "a\nb\x1B[2J", Latin1Controls::Masked, "a?b?[2J"},
        {"the library's acute accent", "Can\xB4t find USB-Dongle", Latin1Controls::Masked,
         "Can\xC2\xB4t find USB-Dongle"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Latin1ToUtf8(c.latin1, c.controls), c.utf8) << c.name;
    }
}

} // namespace
} // namespace quill::base
