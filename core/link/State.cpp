// Library state, status reporting and the three small exports.
#include "link/Link.h"

#include "platform/Notice.h"

#include <algorithm>
#include <array>

namespace orvel {

// Holds the one set of link state that the rest of the library reads and changes through the
// reference State() returns, and turns results into the unterminated text and length pairs callers
// receive. A reset assigns defaults over the same object, so references taken earlier stay valid,
// but it closes no device. Master request commands are also put together here, checksum included.
LibraryState& State() {
    static LibraryState state;
    return state;
}

void ResetLibraryState() {
    State() = LibraryState{};
}

void ReportStatus(std::string_view boxText, std::string_view statusText, char* text,
                  uint8_t* length) {
    if (!boxText.empty())
        platform::ShowNotice(kBoxTitle, boxText);
    // The narrowed count also bounds the copy, so length and bytes agree: 300 characters would
    // give 44 for both.
    const auto count = static_cast<uint8_t>(statusText.size());
    *length = count;
    std::copy_n(statusText.data(), count, text);
}

std::string_view DriverStatusText(uint32_t code) {
    return platform::DriverStatusNameOf(code).text;
}

void ShowDriverStatus(uint32_t code) {
    if (code != 0)
        platform::ShowNotice(kBoxTitle, DriverStatusText(code));
}

void BuildMasterRequest(uint8_t command[kMasterRequestSize], uint8_t nad, uint8_t pci, uint8_t sid,
                        uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4, uint8_t d5) {
    command[0] = kFrameLead;
    command[1] = kMasterRequestId;
    command[2] = nad;
    command[3] = pci;
    command[4] = sid;
    command[5] = d1;
    command[6] = d2;
    command[7] = d3;
    command[8] = d4;
    command[9] = d5;
    // Must come last, since the sum reads bytes 2 to 9 set above.
    command[10] = LinChecksum(command);
}

uint8_t LinChecksum(const uint8_t command[kMasterRequestSize]) {
    uint16_t sum = command[2];
    for (int i = 3; i <= 9; ++i) {
        sum = static_cast<uint16_t>(sum + command[i]);
        // Subtracting 255 drops the carry and adds it back as 1: 0xF0 + 0x20 = 0x110 becomes 0x11.
        // A sum of exactly 255 stays.
        if (sum > 255)
            sum = static_cast<uint16_t>(sum - 255);
    }
    return static_cast<uint8_t>(~sum & 0xFF);
}

} // namespace orvel

extern "C" {

void GetDLLInfo(char* statusText, uint8_t* statusLength) {
    orvel::ReportStatus("", "Orvel 1.12   Release   2014-04-17", statusText, statusLength);
}

void SetCallbacks(void* context, OrvelMessageCallback messageCallback,
                  OrvelPollCallback pollCallback) {
    auto& state = orvel::State();
    state.CallbackContext = context;
    state.MessageCallback = messageCallback;
    state.PollCallback = pollCallback;
}

uint8_t CloseDongle(void) {
    return 0;
}

} // extern "C"
