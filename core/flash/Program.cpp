// Erasing, programming and verifying pages, and writing page 0 with its checksum word.
#include "flash/Image.h"
#include "link/Link.h"

#include "Orvel_Core.h"

#include "platform/Gate.h"
#include "platform/Pause.h"

#include <cstdio>

namespace orvel {
namespace {

constexpr uint32_t kVerifyPauseMs = 100;

// The lowest page whose flag is set, or kPageCount when none is.
template <typename Flag> uint32_t LowestMarkedPage(Flag flag) {
    const FlashState& f = Flash();
    for (uint32_t p = 0; p < kPageCount; ++p) {
        // `flag` points to a PageEntry member, so one search serves both erasing and writing. The
        // result kPageCount is one past the last page and must not be used as an index.
        if (f.PageTable[p].*flag == 1)
            return p;
    }
    return kPageCount;
}

} // namespace

// Differs from the verify request only in the routine byte; the page number sits in the same place
// in both.
void BuildEraseRequest(uint8_t command[11], uint8_t nad, uint8_t page) {
    BuildMasterRequest(command, nad, kPciSixBytes, kSidRoutine, 0xFF, kRoutineErase, page, 0x00,
                       0x01);
}

// Carries only the page number. The contents follow as data commands, so this request has to be
// sent before them.
void BuildWriteRequest(uint8_t command[11], uint8_t nad, uint8_t page) {
    BuildMasterRequest(command, nad, kPciWrite, kSidWrite, page, 0x00, 0x01, 0xFF, 0xFF);
}

void BuildVerifyRequest(uint8_t command[11], uint8_t nad, uint8_t page) {
    BuildMasterRequest(command, nad, kPciSixBytes, kSidRoutine, 0xFF, kRoutineVerify, page, 0x00,
                       0x01);
}

// The caller provides 11 bytes of `block` for each command. Page 1 starts at image byte 2048; its
// command 3 carries bytes 2060 to 2063 and lands at block + 33. A count above 512 is cut off, so
// the copy never runs into the next page.
void BuildDataBlock(uint8_t* block, uint8_t page, uint32_t commands) {
    const uint8_t* bytes = Flash().FlashImage.data() + size_t{page % kPageCount} * kPageSize;
    for (uint32_t k = 0; k < commands && k < kCommandsPerPage; ++k) {
        const uint8_t* b = bytes + 4 * k;
        // Data commands always go to the wildcard address, whatever NAD the target was given.
        BuildMasterRequest(block + kMasterRequestSize * k, kWildcardNad, kPciData, kSidData, b[0],
                           b[1], b[2], b[3], 0xFF);
    }
}

// Stops at the first step that fails and names it in failedAt. `commands` must not exceed
// kCommandsPerPage, because it also sets how many bytes of `block` are sent.
PageOutcome ProgramPage(uint8_t page, uint32_t commands) {
    PageOutcome out;
    const uint8_t nad = State().ActiveNad;
    uint8_t request[kMasterRequestSize];
    BuildWriteRequest(request, nad, page);
    if (SendFrame(kMasterRequestSize, request) != kLinkOk) {
        out.failedAt = PageStep::WriteRequest;
        return out;
    }
    // Room for a full page: 512 commands of 11 bytes, 5632 bytes.
    uint8_t block[kCommandsPerPage * kMasterRequestSize];
    BuildDataBlock(block, page, commands);
    // The result is kept and tested only after the pause, so a failed send waits as well.
    const LinkResult data = SendFrame(commands * kMasterRequestSize, block);
    // The kernel needs the time to program the page whether or not the dongle acknowledged.
    platform::Pause(kVerifyPauseMs);
    if (data != kLinkOk) {
        out.failedAt = PageStep::DataBlock;
        return out;
    }
    BuildVerifyRequest(request, nad, page);
    if (SendFrame(kMasterRequestSize, request) != kLinkOk) {
        out.failedAt = PageStep::VerifyRequest;
        return out;
    }
    if (ReceiveValue(&out.kernelChecksum) != 0) {
        out.failedAt = PageStep::NoChecksum;
        return out;
    }
    // Verified says only that a checksum arrived. Comparing it with PageChecksum is left to the
    // callers.
    return out;
}

} // namespace orvel

// Erases one page per call, lowest first: 0 for a page erased, 1 for a failed send, 2 when no page
// is marked. GetImportInfo must run between the import and the first call, since it loads the
// PagesLeftToErase counter that is counted down here.
extern "C" uint8_t DoPageErase(char* statusText, uint8_t* statusLength, uint8_t* pagesErased) {
    using namespace orvel;
    // Set up front because the success path reports nothing more and so leaves kNoError.
    ReportStatus("", kNoError, statusText, statusLength);
    if (pagesErased)
        *pagesErased = 0;
    const uint32_t page = LowestMarkedPage(&PageEntry::eraseFlag);
    if (page == kPageCount) {
        ReportStatus("No more pages to erase !.", "Page limit reached", statusText, statusLength);
        return 2;
    }
    // Cleared before sending: a failed erase is not repeated by the next call.
    Flash().PageTable[page].eraseFlag = 0;
    uint8_t request[kMasterRequestSize];
    BuildEraseRequest(request, State().ActiveNad, static_cast<uint8_t>(page));
    if (SendFrame(kMasterRequestSize, request) != kLinkOk) {
        ReportStatus("Error in Erase Sequence ! \n Download aborted.", "Error in Erase Sequence",
                     statusText, statusLength);
        return 1;
    }
    // Reached only after a successful send. A failed erase stays in the count though its flag is
    // gone, and that keeps DoPageWrite from programming over an unerased page.
    --State().PagesLeftToErase;
    // Lets DoWriteCRC program page 0 later; the next import clears it.
    if (page == 0)
        Flash().Page0Erased = 1;
    if (pagesErased)
        *pagesErased = 1;
    return 0;
}

extern "C" uint8_t DoPageWrite(char* statusText, uint8_t* statusLength, uint8_t* allErased) {
    using namespace orvel;
    ReportStatus("", kNoError, statusText, statusLength);
    if (allErased)
        *allErased = 1;
    if (State().PagesLeftToErase != 0) {
        ReportStatus("", "Abort programming, not all pages erased", statusText, statusLength);
        if (allErased)
            *allErased = 0;
        return 1;
    }
    const uint32_t page = LowestMarkedPage(&PageEntry::writeFlag);
    if (page == kPageCount) {
        // Nothing left to program (a file without data): end the download here rather than
        // write a checksum word into a page 0 that was never erased.
        ReportStatus("", "No page left to program", statusText, statusLength);
        return 1;
    }
    const uint32_t commands = page == 0 ? kCommandsPage0First : kCommandsPerPage;
    const PageOutcome outcome = ProgramPage(static_cast<uint8_t>(page), commands);
    switch (outcome.failedAt) {
    case PageStep::WriteRequest:
        ReportStatus("Error in Page Write Sequence ! \n Download aborted.",
                     "Error in Page Write Sequence", statusText, statusLength);
        return 1;
    case PageStep::DataBlock:
        ReportStatus("Error in Page Data Sequence ! \n Download aborted.",
                     "Error in Page Data Sequence", statusText, statusLength);
        return 1;
    case PageStep::VerifyRequest:
        ReportStatus("Error in Page Verify Sequence ! \n Download aborted.",
                     "Error in Page Verify Sequence", statusText, statusLength);
        return 1;
    case PageStep::NoChecksum:
        ReportStatus("Error in Check Sequence ! \n Download aborted.", "Error in Check Sequence",
                     statusText, statusLength);
        return 1;
    case PageStep::Verified:
        break;
    }
    const uint32_t image = PageChecksum(page);
    if (image != outcome.kernelChecksum) {
        platform::NoteChecksumMismatch();
        char box[64];
        const int n = std::snprintf(box, sizeof box, "Array CS:%.8X, Kernel:CS:%.8X", image,
                                    outcome.kernelChecksum);
        ReportStatus(std::string_view(box, static_cast<size_t>(n)), ORVEL_STATUS_CHECKSUM_MISMATCH,
                     statusText, statusLength);
        return 1;
    }
    Flash().PageTable[page].writeFlag = 0;
    return 0;
}

extern "C" uint8_t DoWriteCRC(char* statusText, uint8_t* statusLength, uint32_t page0WordChoice) {
    using namespace orvel;
    ReportStatus("", kNoError, statusText, statusLength);
    // Without an erase the word on the target would be ANDed with the new one: page 0 of a file
    // that does not touch it keeps the word it has.
    if (Flash().Page0Erased == 0) {
        ReportStatus("", ORVEL_STATUS_PAGE0_KEPT, statusText, statusLength);
        return ORVEL_RESULT_PAGE0_KEPT;
    }
    SetPage0Word(static_cast<uint8_t>(page0WordChoice & 0xFF));
    const PageOutcome outcome = ProgramPage(0, kCommandsPerPage);
    switch (outcome.failedAt) {
    case PageStep::WriteRequest:
        ReportStatus("Error in Writing CRC Sequence ! \n Download aborted.",
                     "Error in Write CRC Sequence", statusText, statusLength);
        return 1;
    case PageStep::DataBlock:
        ReportStatus("Could not write page 0 ! \n Download aborted.",
                     "Error in write page 0 sequence", statusText, statusLength);
        return 1;
    case PageStep::VerifyRequest:
        ReportStatus("Error during CRC Verify Cmd !\n Download aborted.",
                     "Error during CS Verify Sequence", statusText, statusLength);
        return 1;
    case PageStep::NoChecksum:
        ReportStatus("GetLinCS Error ! \n Download aborted.", "Error during CS Verify Sequence",
                     statusText, statusLength);
        return 1;
    case PageStep::Verified:
        break;
    }
    if (PageChecksum(0) != outcome.kernelChecksum) {
        platform::NoteChecksumMismatch();
        ReportStatus("", ORVEL_STATUS_PAGE0_CHECKSUM_MISMATCH, statusText, statusLength);
        return 1;
    }
    return 0;
}
