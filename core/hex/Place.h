// What the S-record, ELF and binary readers share: a clean start, bytes placed into the image
// with the bytes they would overwrite found first, and the figures and verdict at the end.
#pragma once

#include "hex/Firmware.h"

#include <cstdio>
#include <string>

namespace orvel::hex::place {

// Every field of `out` as for a file with no data.
void Start(Firmware& out, Format format);

// Stops the reading with `refusal`; false, so a reader can return it.
bool Refuse(Firmware& out, Refusal refusal, std::string detail);

// Whether any of [address, address + size) is already given; the first such address in *first.
// The range lies inside the image.
bool AnyPresent(const Firmware& out, uint32_t address, uint32_t size, uint32_t* first);

// Copies `size` bytes to `address` and marks them given; the range lies inside the image and
// none of it is given yet.
void Put(Firmware& out, uint32_t address, const uint8_t* data, uint32_t size);

// Page marks, highest address and the reserved-word verdict from the bytes given, once the
// reading ended without a refusal.
void Finish(Firmware& out);

// printf into a std::string, for detail lines.
template <typename... Args> std::string Text(const char* format, Args... args) {
    char line[200];
    std::snprintf(line, sizeof line, format, args...);
    return line;
}

} // namespace orvel::hex::place
