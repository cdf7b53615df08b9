// The target's own identity as the boot kernel gives it: LIN identifier 0 (supplier id, function
// id, variant) and identifier 1 (the serial number), and their texts as records and the
// wrong-unit guard write them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quill {

struct TargetIdentity {
    uint16_t supplier = 0;
    uint16_t function = 0;
    uint8_t variant = 0;
    bool operator==(const TargetIdentity&) const = default;
};

// The five data bytes of identifier 0, least significant byte first.
TargetIdentity IdentityOf(const std::array<uint8_t, 5>& data);
// The serial number in the first four data bytes of identifier 1, least significant first.
uint32_t SerialOf(const std::array<uint8_t, 5>& data);

// "003A:4D30:00"
std::string IdentityText(const TargetIdentity& identity);
// "0001E240"
std::string SerialText(uint32_t serial);

// What a run expects of the target: SUPPLIER:FUNCTION[:VARIANT] in hex.
struct ExpectedTarget {
    uint16_t supplier = 0;
    uint16_t function = 0;
    std::optional<uint8_t> variant;
};
// False for anything but 1 to 4 hex digits, a colon, 1 to 4 hex digits, and optionally a colon
// and 1 or 2 hex digits ("0x" before a number is taken).
bool ParseExpectedTarget(std::string_view text, ExpectedTarget* expected);
bool Matches(const ExpectedTarget& expected, const TargetIdentity& identity);
// As given back: "003A:4D30" or "003A:4D30:00".
std::string ExpectedText(const ExpectedTarget& expected);

// A serial number as an operator scans or types it: up to 8 hex digits, "0x" taken. False for
// anything else.
bool ParseSerial(std::string_view text, uint32_t* serial);

} // namespace quill
