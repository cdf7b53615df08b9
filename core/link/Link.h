// Internal interface of the link layer: library state, status reporting, frame exchange.
#pragma once

#include "Orvel_Core.h"
#include "link/Protocol.h"
#include "platform/Driver.h"

#include <cstdint>
#include <string_view>

namespace orvel {

// Process-wide state of the library; one instance, never handed to a caller.
struct LibraryState {
    platform::DeviceHandle DeviceHandle = 0; // 0: no device open
    uint32_t LinkUseCount = 0;
    void* CallbackContext = nullptr;
    OrvelMessageCallback MessageCallback = nullptr;
    OrvelPollCallback PollCallback = nullptr;
    uint8_t ActiveNad = 0;
    char ChipVariant = '0';
    uint8_t PagesLeftToErase = 0;
};

LibraryState& State();
// Back to the values at load (tests only; the flash image has its own reset).
void ResetLibraryState();

inline constexpr std::string_view kBoxTitle = "Orvel-Kernel";
inline constexpr std::string_view kNoError = "No error";

// Shows `boxText` as a modal notice when it is not empty, then fills the status pair (no
// terminating zero; the length is taken modulo 256).
void ReportStatus(std::string_view boxText, std::string_view statusText, char* text,
                  uint8_t* length);
// The driver's text for a status code ("Not supported" for codes above 16); "" for 0.
std::string_view DriverStatusText(uint32_t code);
// Shows the driver's text for a non-zero code as a modal notice.
void ShowDriverStatus(uint32_t code);

// Counts one more user of the link and opens and sets up the device if it is not open.
// Returns "No error" or the reason the device could not be opened or set up.
std::string_view AcquireLink();
// Counts one user less and closes the device when no user is left.
void ReleaseLink();

// Driver calls on the open device; with no device open they answer "Invalid Handle" without
// asking the driver.
uint32_t PurgeDevice();
uint32_t WriteDevice(const uint8_t* bytes, uint32_t count);

// Holds the link for a scope: every acquire is matched by one release on every path.
class LinkHold {
  public:
    LinkHold() : status_(AcquireLink()) {}
    ~LinkHold() { ReleaseLink(); }
    LinkHold(const LinkHold&) = delete;
    LinkHold& operator=(const LinkHold&) = delete;
    std::string_view Status() const { return status_; }

  private:
    std::string_view status_;
};

enum LinkResult : uint8_t {
    kLinkOk = 0,
    kLinkPurgeFailed = 1,
    kLinkWriteFailed = 2,
    kLinkQueueFailed = 3,
    kLinkReadFailed = 4,
    kLinkBadAck = 5,  // SendFrame: the acknowledgement byte was not 0x06
    kLinkStopped = 6, // the poll callback stopped the wait; ReceiveAnswer: or no slave answered
};

// Sends one message (or master request commands back to back) and awaits one acknowledgement.
LinkResult SendFrame(uint32_t length, const uint8_t* bytes);
// Requests the slave response and collects the first 9 bytes of the dongle's answer.
LinkResult ReceiveAnswer(uint8_t answer[kSlaveAnswerSize]);
// ReceiveAnswer, then D1..D4 little-endian into `value`; 0 on success, 1 (value 0) otherwise.
uint8_t ReceiveValue(uint32_t* value);
// Classic LIN checksum over bytes 2..9 of an 11-byte master request command.
uint8_t LinChecksum(const uint8_t command[kMasterRequestSize]);

// Fills an 11-byte master request command (kFrameLead, kMasterRequestId, the eight data bytes,
// checksum).
void BuildMasterRequest(uint8_t command[kMasterRequestSize], uint8_t nad, uint8_t pci, uint8_t sid,
                        uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4, uint8_t d5);

} // namespace orvel
