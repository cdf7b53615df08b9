// Internal interface of the flash half: the one image of the target's flash with its page and
// record tables, and the kernel's flash requests. Reading HEX and the checksums are hex/Hex.h.
#pragma once

#include "hex/Hex.h"

#include <array>
#include <cstdint>

namespace orvel {

using hex::kDevelopmentPage0Word;
using hex::kImageSize;
using hex::kMaxRecordData;
using hex::kMaxTokenLength;
using hex::kPage0CrcBytes;
using hex::kPage0WordOffset;
using hex::kPageCount;
using hex::kPageSize;
using hex::kRecordCapacity;
using hex::kReservedWordOffset;
using hex::Page0Crc;
using hex::ParsedRecord;
using hex::ParseRecord;
using hex::RecordEntry;
using hex::RecordKind;

inline constexpr uint32_t kCommandsPerPage = kPageSize / 4; // 512
// Page 0 leaves its last two words (reserved and checksum word) to DoWriteCRC.
inline constexpr uint32_t kCommandsPage0First = kCommandsPerPage - 2; // 510

struct PageEntry {
    uint8_t eraseFlag;  // 1: still to be erased
    uint8_t pageNumber; // equal to its index
    uint8_t writeFlag;  // 1: still to be programmed and verified
};
static_assert(sizeof(PageEntry) == 3);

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

// Sum of the page's 1024 little-endian 16-bit words.
uint32_t PageChecksum(uint32_t page);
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
