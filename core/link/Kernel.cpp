// The boot kernel's LIN services: product identification, Assign NAD, Read by Identifier, reset.
#include "link/Link.h"

#include <algorithm>

namespace orvel {
namespace {

// The variant is read from State() at the time of the call, so ChipVariant must be set first; it
// lands in byte 8.
void BuildReadByIdentifier(uint8_t command[kMasterRequestSize], uint8_t nad, uint8_t identifier) {
    BuildMasterRequest(command, nad, kPciSixBytes, kSidReadByIdentifier, identifier, kSupplierLow,
                       kSupplierHigh, static_cast<uint8_t>(State().ChipVariant), kFunctionHigh);
}

} // namespace
} // namespace orvel

using namespace orvel;

extern "C" {

// Finds the chip variant by requesting identifier 0 as variant '0', then '1', '2' and '0' once
// more, at most four requests. Returns 1 when a send fails or the identification differs, 2 when
// no answer was received. On failure `variant` stays 0xFF, while ChipVariant keeps the last one
// tried.
uint8_t InitLinKernel(char* statusText, uint8_t* statusLength, char* variant) {
    LibraryState& state = State();
    *variant = static_cast<char>(0xFF);
    state.ChipVariant = '0';
    ReportStatus("", kNoError, statusText, statusLength);

    // The NAD is read once: all four requests go to the same address.
    const uint8_t nad = state.ActiveNad;
    uint8_t request[kMasterRequestSize];
    BuildReadByIdentifier(request, nad, 0x00);
    if (SendFrame(kMasterRequestSize, request) != kLinkOk) {
        ReportStatus("Error in detect kernel Sequence ! \n Download aborted.",
                     "Error in detect kernel Sequence", statusText, statusLength);
        return 1;
    }
    uint8_t answer[kSlaveAnswerSize] = {};
    LinkResult received = ReceiveAnswer(answer);

    static constexpr char kNextVariants[] = {'1', '2', '0'};
    for (char next : kNextVariants) {
        // Only kLinkStopped moves on to the next variant; an answer or any other failure ends the
        // search and is judged below.
        if (received != kLinkStopped)
            break;
        state.ChipVariant = next;
        request[8] = static_cast<uint8_t>(next);
        // The checksum covers byte 8, so it is recomputed after the patch: with NAD 0x7F, variant
        // '0' gives 0x10 and '1' gives 0x0F.
        request[10] = LinChecksum(request);
        if (SendFrame(kMasterRequestSize, request) != kLinkOk) {
            ReportStatus("Error in detect kernel Sequence!\n Download aborted.",
                         "Error in detect kernel Sequence", statusText, statusLength);
            return 1;
        }
        received = ReceiveAnswer(answer);
    }
    if (received != kLinkOk) {
        ReportStatus("Error in get kernel info Sequence ! \n Download aborted.",
                     "Error in get kernel info Sequence", statusText, statusLength);
        return 2;
    }
    // Low bytes come first: variant '0' must answer 3A 00 30 4D 00 in the last five of the nine
    // bytes.
    const uint8_t expected[5] = {kSupplierLow, kSupplierHigh,
                                 static_cast<uint8_t>(state.ChipVariant), kFunctionHigh, 0x00};
    if (!std::equal(expected, expected + 5, answer + 4)) {
        ReportStatus("Error in kernel information ! \n Download aborted.",
                     "Error during init LIN-Kernel", statusText, statusLength);
        return 1;
    }
    *variant = state.ChipVariant;
    ReportStatus("", "Init LIN-Kernel ok", statusText, statusLength);
    return 0;
}

// Sends the new NAD to the wildcard address, so the node's current NAD need not be known. Only the
// low byte of `newNad` counts: 0x105 means 0x05.
uint8_t AssignNAD(char* statusText, uint8_t* statusLength, uint32_t newNad) {
    LibraryState& state = State();
    const auto nad = static_cast<uint8_t>(newNad & 0xFF);
    uint8_t request[kMasterRequestSize];
    BuildMasterRequest(request, kWildcardNad, kPciSixBytes, kSidAssignNad, kSupplierLow,
                       kSupplierHigh, static_cast<uint8_t>(state.ChipVariant), kFunctionHigh, nad);
    ReportStatus("", kNoError, statusText, statusLength);
    // For the wildcard nothing is sent; later requests simply go to 0x7F.
    if (nad == kWildcardNad) {
        state.ActiveNad = kWildcardNad;
        return 0;
    }
    if (SendFrame(kMasterRequestSize, request) != kLinkOk) {
        ReportStatus("Error in Assign NAD Sequence ! \n Download aborted.",
                     "Error in Assign NAD Sequence", statusText, statusLength);
        return 1;
    }
    // Reached only after a successful send, so a failure leaves the old address in use.
    state.ActiveNad = nad;
    return 0;
}

uint8_t ReadByIdentifier(char* statusText, uint8_t* statusLength, uint32_t identifier,
                         uint8_t* data) {
    // Cleared first so that both failure returns leave five zeros; `data` must have room for five
    // bytes.
    std::fill_n(data, 5, uint8_t{0});
    ReportStatus("", kNoError, statusText, statusLength);
    uint8_t request[kMasterRequestSize];
    BuildReadByIdentifier(request, State().ActiveNad, static_cast<uint8_t>(identifier & 0xFF));
    if (SendFrame(kMasterRequestSize, request) != kLinkOk) {
        ReportStatus("Error in Read by Identifier Sequence ! \n Download aborted.",
                     "Error in Read by Identifier Sequence", statusText, statusLength);
        return 1;
    }
    uint8_t answer[kSlaveAnswerSize] = {};
    if (ReceiveAnswer(answer) != kLinkOk) {
        ReportStatus("Error in Read by Identifier Sequence! \n Download aborted.",
                     "Error in Read by Identifier Sequence", statusText, statusLength);
        return 2;
    }
    std::copy_n(answer + 4, 5, data);
    return 0;
}

uint8_t DoResetKernel(char* statusText, uint8_t* statusLength) {
    // The purge and the direct write need an open device. If opening failed, PurgeDevice reports
    // an invalid handle and the function returns 1.
    LinkHold hold;
    uint8_t request[kMasterRequestSize];
    // The PCI announces two bytes, the service id and 0x01; the 0xFF bytes only fill the frame up
    // to its eight data bytes.
    BuildMasterRequest(request, State().ActiveNad, kPciReset, kSidReset, 0x01, 0xFF, 0xFF, 0xFF,
                       0xFF);
    ReportStatus("", kNoError, statusText, statusLength);
    if (PurgeDevice() != platform::kOk) {
        ReportStatus("Can\xB4t clear USB Buffers", "Error in Reset Sequence", statusText,
                     statusLength);
        return 1;
    }
    // Written directly: the kernel restarts, so there is no acknowledgement to wait for.
    if (WriteDevice(request, kMasterRequestSize) != platform::kOk) {
        ReportStatus("Can\xB4t send Reset Command", "Error in Reset Sequence", statusText,
                     statusLength);
        return 1;
    }
    return 0;
}

} // extern "C"
