// What `info` tells about a HEX file beyond the library's import figures: its SHA-256, the pages
// its data records touch, and page 0 as the import builds it, so the page-0 word of each checksum
// choice can be shown without a device. The rules mirror the library's import: tokens separated
// by white space, records 00, 02 and 04 with their checksums, the exact end-of-file record, and
// page 0 filled by the records that start in it, in file order.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <string>

namespace quill::cli {

inline constexpr uint32_t kPage0Bytes = 0x800;
inline constexpr uint32_t kPage0WordOffset = 0x7FC;
inline constexpr uint32_t kImagePages = 64;
inline constexpr uint32_t kDevelopmentWord = 0x16400000;

// The choices of the page-0 word, by the number the library takes.
enum class ChecksumChoice : int { Calc = 0, Dev = 1, File = 2 };

struct HexFacts {
    std::string sha256; // of the whole file, lower-case hex; empty when not asked for
    uint64_t fileBytes = 0;
    // Page 0 of the image after the import: 0xFF where no record wrote, and the checksum word
    // already moved aside into savedWord.
    std::array<uint8_t, kPage0Bytes> page0{};
    std::array<uint8_t, 4> savedWord{};
    std::bitset<kImagePages> pages; // pages the data records touch
    // Reading met nothing the library would refuse and ended at the end-of-file record.
    bool usable = false;
};

// Reads `path` once; `hash`: also its SHA-256 (the slowest part). False with `error` when the
// file cannot be read.
bool ReadHexFacts(const std::string& path, HexFacts* facts, std::string* error, bool hash = true);

// The 24-bit CRC over bytes 0x000..0x7FB of page 0, taken as 511 little-endian words fed most
// significant bit first (polynomial 0x800063, initial value 0xFFFFFF, no reflection, no final XOR).
uint32_t Page0Crc(const uint8_t* page0);

// The word the library writes at 0x7FC for `choice`.
uint32_t Page0Word(const HexFacts& facts, ChecksumChoice choice);

} // namespace quill::cli
