// Internal interface of the flash half: the image of the target's flash, its page and record
// tables, the HEX record decoder and the page checksums.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace orvel {

inline constexpr uint32_t kImageSize = 0x20000;
inline constexpr uint32_t kPageSize = 0x800;
inline constexpr uint32_t kPageCount = kImageSize / kPageSize; // 64
inline constexpr uint32_t kRecordCapacity = 12000;
inline constexpr uint32_t kMaxRecordData = 32;
inline constexpr uint32_t kMaxTokenLength = 519;
inline constexpr uint32_t kReservedWordOffset = 0x7F8;
inline constexpr uint32_t kPage0WordOffset = 0x7FC;
// Bytes of page 0 that Page0Crc covers: everything up to the checksum word.
inline constexpr uint32_t kPage0CrcBytes = kPage0WordOffset; // 2044
inline constexpr uint32_t kCommandsPerPage = kPageSize / 4;  // 512
// Page 0 leaves its last two words (reserved and checksum word) to DoWriteCRC.
inline constexpr uint32_t kCommandsPage0First = kCommandsPerPage - 2; // 510
inline constexpr uint32_t kDevelopmentPage0Word = 0x16400000;

struct PageEntry {
    uint8_t eraseFlag;  // 1: still to be erased
    uint8_t pageNumber; // equal to its index
    uint8_t writeFlag;  // 1: still to be programmed and verified
};
static_assert(sizeof(PageEntry) == 3);

struct RecordEntry {
    uint8_t inUse;
    uint8_t length;     // 1..32
    uint8_t address[3]; // bits 23-16, 15-8, 7-0
    uint8_t data[kMaxRecordData];

    uint32_t Address() const {
        return (uint32_t{address[0]} << 16) | (uint32_t{address[1]} << 8) | address[2];
    }
};
static_assert(sizeof(RecordEntry) == 37);

// Everything an import leaves behind for erasing and programming. One instance, fixed size.
struct FlashState {
    std::array<uint8_t, kImageSize> FlashImage;
    std::array<PageEntry, kPageCount> PageTable;
    std::array<RecordEntry, kRecordCapacity> RecordTable;
    std::array<uint8_t, 4> SavedPage0Word;
    uint32_t RecordCount;
    uint32_t ImportedBytes;
    uint32_t HighestAddress;
    uint32_t AddressOffset;
    uint8_t PagesToErase;
    // Page 0 was erased on the target since the last import: only then may its checksum word be
    // programmed, since programming only clears bits of the word already there.
    uint8_t Page0Erased;
};

FlashState& Flash();
// Back to the state at load: blank image, no page marked, no record (tests and fuzzing).
void ResetFlashState();

// What one token of a HEX file amounts to.
enum class RecordKind : uint8_t {
    Ignored,          // not a record we act on, or unreadable: passed over without a message
    Data,             // an accepted data record: address, length, data
    AddressOffset,    // type 02 or 04 with a good checksum: offset
    ChecksumFailure,  // type 00, 02 or 04 whose checksum does not add up or is cut off
    InvalidCharacter, // a data or address value field holds a character that is not a hex digit
    TooManyBytes,     // a data record with more than 32 data bytes
};

struct ParsedRecord {
    RecordKind kind = RecordKind::Ignored;
    uint32_t address = 0; // Data: the 16-bit record address plus the current offset
    uint32_t offset = 0;  // AddressOffset: the new offset
    uint8_t length = 0;
    uint8_t data[kMaxRecordData] = {};
};

// Decodes one token (never longer than kMaxTokenLength) with the current address offset.
ParsedRecord ParseRecord(std::string_view token, uint32_t addressOffset);

// Fills the image from the record table: 0xFF everywhere, then the records in ascending order of
// the page that holds their first byte and, within a page, in table order.
void BuildImage();

// Sum of the page's 1024 little-endian 16-bit words.
uint32_t PageChecksum(uint32_t page);
// 24-bit CRC (polynomial 0x800063, start 0xFFFFFF) over the first 2044 bytes of page 0, fed as
// 511 little-endian 32-bit words, most significant bit first.
uint32_t Page0Crc(const uint8_t* page0);
// Puts the page-0 checksum word into the image for a choice: 0 CRC, 1 fixed development value,
// 2 the word from the HEX file, anything else leaves it as it is.
void SetPage0Word(uint8_t choice);

// The 11-byte requests of the boot kernel's flash services.
void BuildEraseRequest(uint8_t command[11], uint8_t nad, uint8_t page);
void BuildWriteRequest(uint8_t command[11], uint8_t nad, uint8_t page);
void BuildVerifyRequest(uint8_t command[11], uint8_t nad, uint8_t page);
// The first `commands` data commands of a page, 11 bytes each, laid end to end into `block`.
void BuildDataBlock(uint8_t* block, uint8_t page, uint32_t commands);

// How far programming one page got.
enum class PageStep : uint8_t { Verified, WriteRequest, DataBlock, VerifyRequest, NoChecksum };
struct PageOutcome {
    PageStep failedAt = PageStep::Verified; // Verified: the kernel's checksum was received
    uint32_t kernelChecksum = 0;
};
// Write request, the first `commands` data commands in one write, the pause, the verify request
// and the kernel's checksum of the page.
PageOutcome ProgramPage(uint8_t page, uint32_t commands);

} // namespace orvel
