/*
 * Converts between the raw bytes of the target's identifiers, the numbers in them and their hex
 * text. Everything written is upper case with leading zeros, while the parsers also take lower
 * case, fewer digits and a "0x" prefix. Both parsers rest on ParseHex and leave the caller's
 * output untouched when they return false.
 */
#include "sequences/Identity.h"

#include <cstdio>

namespace quill {
namespace {

// The digit limit counts after the prefix is gone, so "0x003A" fits a limit of 4. Callers pass at
// most 8, which keeps the value within 32 bits.
bool ParseHex(std::string_view text, size_t maxDigits, uint32_t* value) {
    // A bare "0x" is not stripped and fails below at its "x".
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > maxDigits) {
        return false;
    }
    uint32_t v = 0;
    for (const char c : text) {
        int digit = -1;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        }
        if (digit < 0) {
            return false;
        }
        v = v << 4 | static_cast<uint32_t>(digit);
    }
    *value = v;
    return true;
}

std::string Hex(uint32_t value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", digits, value);
    return text;
}

} // namespace

// Bytes 3A 00 30 4D 00 give 003A:4D30:00.
TargetIdentity IdentityOf(const std::array<uint8_t, 5>& data) {
    return {static_cast<uint16_t>(data[0] | data[1] << 8),
            static_cast<uint16_t>(data[2] | data[3] << 8), data[4]};
}

uint32_t SerialOf(const std::array<uint8_t, 5>& data) {
    // Each byte is widened before its shift, because a top byte of 0x80 or more would reach the
    // sign bit of an int.
    return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
           uint32_t{data[3]} << 24;
}

std::string IdentityText(const TargetIdentity& identity) {
    return Hex(identity.supplier, 4) + ":" + Hex(identity.function, 4) + ":" +
           Hex(identity.variant, 2);
}

std::string SerialText(uint32_t serial) {
    return Hex(serial, 8);
}

bool ParseExpectedTarget(std::string_view text, ExpectedTarget* expected) {
    const size_t first = text.find(':');
    if (first == std::string_view::npos) {
        return false;
    }
    const size_t second = text.find(':', first + 1);
    uint32_t supplier = 0;
    uint32_t function = 0;
    uint32_t variant = 0;
    // Without a second colon the function runs to the end of the text. In "3A:4D30:1" the colons
    // are at 2 and 7, so it takes 4 characters.
    const std::string_view functionText = text.substr(
        first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    if (!ParseHex(text.substr(0, first), 4, &supplier) || !ParseHex(functionText, 4, &function)) {
        return false;
    }
    ExpectedTarget parsed{static_cast<uint16_t>(supplier), static_cast<uint16_t>(function), {}};
    if (second != std::string_view::npos) {
        // A trailing colon leaves nothing to parse and is refused; a third colon fails here as a
        // non-digit.
        if (!ParseHex(text.substr(second + 1), 2, &variant)) {
            return false;
        }
        parsed.variant = static_cast<uint8_t>(variant);
    }
    *expected = parsed;
    return true;
}

bool Matches(const ExpectedTarget& expected, const TargetIdentity& identity) {
    return expected.supplier == identity.supplier && expected.function == identity.function &&
           (!expected.variant || *expected.variant == identity.variant);
}

std::string ExpectedText(const ExpectedTarget& expected) {
    std::string text = Hex(expected.supplier, 4) + ":" + Hex(expected.function, 4);
    if (expected.variant) {
        text += ":" + Hex(*expected.variant, 2);
    }
    return text;
}

bool ParseSerial(std::string_view text, uint32_t* serial) {
    return ParseHex(text, 8, serial);
}

} // namespace quill
