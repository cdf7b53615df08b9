// Firmware files as toolchains write them: Intel HEX, Motorola S-records, ELF and raw binary, read
// into the one image the Intel HEX import makes, and that image written back as Intel HEX text.
// Like Hex.h: no state of its own and no input or output. The caller reads the file (at most
// kMaxFirmwareFileBytes) and hands over its bytes.
//
// How a front-end uses it (`info`, `flash`, the window's browse and drop):
//  1. Read the file the user named into memory (refuse one above kMaxFirmwareFileBytes), make a
//     Firmware on the heap (about 150 KB) and call ReadFirmware, or ReadBinary when the user gave
//     a base address (`--base ADDR`): a raw binary is never recognised by content.
//  2. A refusal other than None: show RefusalNotice(fw); nothing of the file may be programmed.
//  3. `info`: FormatName(fw.format), IntelHexFigures(fw) (what the import of step 4 will count,
//     without writing the text), and for ELF fw.entry and the segments taken (load address, run
//     address, bytes).
//  4. `flash`: every format is read and checked before the dongle is opened (an Intel HEX file
//     by ReadIntelHex, the import's own reader). An Intel HEX file then goes to ImportHexData as
//     it is. Any other format goes as WriteIntelHex(fw) written to a private file (O_TMPFILE or
//     memfd_create, path /proc/self/fd/N; where there is neither, a file of its own, mode 0600):
//     the library imports it with the same image, page marks and verdict as the Intel HEX
//     objcopy makes of the same file. Hash the file the user named, not this text.
#pragma once

#include "hex/Hex.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orvel::hex {

// A larger file is refused (FileTooLarge) before anything is read: an ELF with all its debug
// information stays far below this for a 128 KiB target.
inline constexpr uint64_t kMaxFirmwareFileBytes = uint64_t{64} << 20;
// Loadable ELF segments taken at most; a file with more is refused (ElfHeader).
inline constexpr uint32_t kMaxSegments = 16;

enum class Format : uint8_t {
    IntelHex, // anything that is neither ELF nor S-records: the Intel HEX reader's verdict holds
    SRecord,  // first character that is not white space is 'S' followed by a digit
    Elf,      // starts with 0x7F 'E' 'L' 'F'
    Binary,   // only when the caller names a base address: never recognised by content
};

// "Intel HEX", "Motorola S-record", "ELF", "raw binary".
std::string_view FormatName(Format format);

// An ELF program header that was taken: a PT_LOAD segment with bytes in the file, from the first
// to the last of its bytes that are contents.
struct Segment {
    uint32_t index = 0;       // its place in the program header table, from 0
    uint32_t loadAddress = 0; // physical address: where its bytes go in flash
    uint64_t runAddress = 0;  // virtual address (RAM for initialised data)
    uint32_t bytes = 0;       // from its first to its last byte taken (gaps between sections too)
    uint64_t memoryBytes = 0; // its size in memory (more than `bytes` for zeroed data)
};

// What reading a firmware file gave.
struct Firmware {
    Format format = Format::IntelHex;
    // The import's verdict on this file: a reading refusal, else data at the reserved word, else
    // None. After a refusal the rest is whatever was read by then and must not be programmed.
    Refusal refusal = Refusal::None;
    // For the refusals of the S-record, ELF and binary readers: which record (by line) or which
    // segment, and what about it; "" otherwise.
    std::string detail;
    // recordCount: Intel HEX and S-record data records, ELF segments taken, 1 for a binary.
    // importedBytes, highestAddress and pages as the library's import counts them; addressOffset
    // only for Intel HEX. For S-record, ELF and binary, importedBytes is the number of bytes set.
    Figures figures;
    // The start address: ELF e_entry, or an S7/S8/S9 record's address.
    bool hasEntry = false;
    uint64_t entry = 0;
    // ELF: the segments taken, in table order.
    std::array<Segment, kMaxSegments> segments{};
    uint32_t segmentCount = 0;
    // The flash image: 0xFF where the file gives nothing. Unlike the library's image it keeps the
    // page-0 word at 0x7FC as the file has it (the import moves it aside).
    std::array<uint8_t, kImageSize> image;
    // One bit per image byte the file gives (bit a % 64 of word a / 64); WriteIntelHex writes
    // exactly these bytes, so the pages marked are the same.
    std::array<uint64_t, kImageSize / 64> present;

    // The Intel HEX reader's record table (444 KB): made at the first Intel HEX read and kept for
    // the next reads into this Firmware, so a caller that reads many files pays for it once.
    std::unique_ptr<RecordEntry[]> hexRecords;

    bool Present(uint32_t address) const {
        return address < kImageSize && ((present[address / 64] >> (address % 64)) & 1) != 0;
    }
};

// Which format `bytes` hold, by content (never Binary).
Format DetectFormat(const uint8_t* bytes, size_t size);

// Reads a firmware file of the detected format into `out` (every field is set).
void ReadFirmware(const uint8_t* bytes, size_t size, Firmware& out);
// Reads a raw binary whose first byte belongs at `base`; refused when it is empty, reaches past
// 128 KiB, or is an ELF file.
void ReadBinary(const uint8_t* bytes, size_t size, uint32_t base, Firmware& out);

// A file of `size` bytes, more than kMaxFirmwareFileBytes, of `format`: refused unread.
void RefuseTooLarge(uint64_t size, Format format, Firmware& out);

// The readers one by one, whatever the content (ReadFirmware picks one of the first three).
// Intel HEX through the library's own reader and image builder, so the verdict is the import's:
// data beyond 128 KiB (within 24 bits) is counted and left out of the image as the import does,
// and a 0-byte file has no end-of-file record.
void ReadIntelHex(const uint8_t* bytes, size_t size, Firmware& out);
// S0 header, S1/S2/S3 data (16/24/32-bit addresses), S5/S6 counts of the data records before
// them, S7/S8/S9 termination with the start address; every record's checksum is checked and
// nothing after the termination is read. Refused: a damaged, cut-off or unknown record, a count
// that disagrees, data beyond 128 KiB or given twice, no termination.
void ReadSRecord(const uint8_t* bytes, size_t size, Firmware& out);
// ELF, 32- or 64-bit, either byte order: every PT_LOAD segment with bytes in the file, at its
// physical address, as `objcopy -O ihex` takes them: of a file with a section header table only
// the allocated sections with bytes (never the headers a segment may start with). Refused: a
// damaged or cut-off header or section table, no such segment, a segment beyond 128 KiB,
// overlapping another, or claiming bytes past the file's end.
void ReadElf(const uint8_t* bytes, size_t size, Firmware& out);

// The refusal's text and, on a second line, the detail when there is one; "" for None.
std::string RefusalNotice(const Firmware& firmware);

// The image's present bytes as Intel HEX text: records of at most 32 bytes that never cross a
// 32-byte boundary, an extended linear address record before the second 64 KiB, and the
// end-of-file record. The library imports it with the same image, page-0 word, page marks,
// imported bytes and highest address (of an Intel HEX file, without the data beyond 128 KiB, which
// the image leaves out). Meant for a firmware that was not refused.
std::string WriteIntelHex(const Firmware& firmware);

// The figures the library's import counts of WriteIntelHex(firmware), found without writing the
// text: records, imported bytes, highest address, address offset, pages, and TooManyRecords when
// a scattered image needs more data records than the import takes.
Figures IntelHexFigures(const Firmware& firmware);

} // namespace orvel::hex
