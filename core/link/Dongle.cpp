// The dongle link: opening the device, the waits, the frame exchange and the dongle exports.
#include "link/Link.h"

#include <algorithm>

namespace orvel {
namespace {

using platform::CurrentDriver;
using platform::DeviceHandle;

using platform::kDongleDescription;
using platform::kDongleSerial;
constexpr uint32_t kPurgeBoth = platform::kPurgeRx | platform::kPurgeTx;
constexpr uint8_t kLatencyMs = 2;

// Sets *got to 0 before anything can fail, so a refused read leaves no old count behind. An
// accepted read may still deliver fewer bytes than asked, so callers that need them all compare
// *got with count.
uint32_t Read(uint8_t* buffer, uint32_t count, uint32_t* got) {
    *got = 0;
    const DeviceHandle handle = State().DeviceHandle;
    return handle ? CurrentDriver().Read(handle, buffer, count, got) : platform::kInvalidHandle;
}

enum class WaitEnd { kBytes, kQueueFailed, kStopped };

// The end value decides which fields mean something: waiting and stopAsked go with kBytes, status
// with kQueueFailed. The fields left out keep 0 or false.
struct WaitOutcome {
    WaitEnd end;
    uint32_t waiting = 0;   // bytes waiting when the wait ended with kBytes
    uint32_t status = 0;    // driver status when it ended with kQueueFailed
    bool stopAsked = false; // the poll callback asked to stop while bytes were waiting
};

// Polls the receive queue until bytes wait; the poll callback is the only way out otherwise.
WaitOutcome WaitForBytes() {
    for (;;) {
        // The state is fetched again on each turn, so a handle that has become 0 since the last
        // turn ends the wait as kQueueFailed instead of reaching the driver.
        const LibraryState& state = State();
        uint32_t waiting = 0;
        const uint32_t status = state.DeviceHandle
                                    ? CurrentDriver().GetQueueStatus(state.DeviceHandle, &waiting)
                                    : platform::kInvalidHandle;
        if (status != platform::kOk)
            return {WaitEnd::kQueueFailed, 0, status};
        // The callback runs on every turn whose queue query succeeded, even when bytes are already
        // there. Bytes win over a stop request: the wait then ends with kBytes and the request
        // travels on in stopAsked.
        const bool stop =
            state.PollCallback && state.PollCallback(state.CallbackContext, -1, 0) != 0;
        if (waiting > 0)
            return {WaitEnd::kBytes, waiting, 0, stop};
        if (stop)
            return {WaitEnd::kStopped, 0, 0};
    }
}

// Zeroing the handle matters as much as closing it: the next AcquireLink opens the device again
// only when it finds 0 there. LinkUseCount is left alone, so a failed acquire still has its use to
// give back.
void GiveUpHandle() {
    CurrentDriver().Close(State().DeviceHandle);
    State().DeviceHandle = 0;
}

} // namespace

// A missing handle is refused the way the driver refuses it, without asking the driver.
uint32_t PurgeDevice() {
    const DeviceHandle handle = State().DeviceHandle;
    return handle ? CurrentDriver().Purge(handle, kPurgeBoth) : platform::kInvalidHandle;
}

uint32_t WriteDevice(const uint8_t* bytes, uint32_t count) {
    const DeviceHandle handle = State().DeviceHandle;
    uint32_t written = 0;
    return handle ? CurrentDriver().Write(handle, bytes, count, &written)
                  : platform::kInvalidHandle;
}

std::string_view AcquireLink() {
    LibraryState& state = State();
    // Counted before anything can fail, so each call needs its ReleaseLink, whatever text it
    // returned. With a handle already open the call ends right after this, without a new latency
    // setting or purge that would drop bytes in transit.
    ++state.LinkUseCount;
    if (state.DeviceHandle)
        return kNoError;
    platform::Driver& driver = CurrentDriver();
    DeviceHandle handle = 0;
    // The serial number is tried only when opening by description fails, because && skips the
    // second Open after a success. Either way the handle comes back in the same variable.
    if (driver.Open(kDongleDescription, platform::kOpenByDescription, &handle) != platform::kOk &&
        driver.Open(kDongleSerial, platform::kOpenBySerialNumber, &handle) != platform::kOk) {
        state.DeviceHandle = 0;
        // B4 is the Latin-1 acute accent used as an apostrophe. The hex escape ends before the t
        // because t is not a hex digit; a letter from a to f there would be taken into it.
        return "Can\xB4t find USB-Dongle, please check";
    }
    state.DeviceHandle = handle;
    if (driver.SetLatencyTimer(handle, kLatencyMs) != platform::kOk) {
        GiveUpHandle();
        return "Can\xB4t set Latency Timer";
    }
    if (driver.Purge(handle, kPurgeBoth) != platform::kOk) {
        GiveUpHandle();
        return "Can\xB4t clear USB Buffers";
    }
    return kNoError;
}

// Closes the device when the last use is given back: from 2 the count drops to 1 and the handle
// stays open, from 1 it drops to 0 and the handle goes. The check for 0 keeps the unsigned count
// from wrapping round.
void ReleaseLink() {
    LibraryState& state = State();
    if (state.LinkUseCount > 0)
        --state.LinkUseCount;
    if (state.LinkUseCount == 0 && state.DeviceHandle) {
        CurrentDriver().Close(state.DeviceHandle);
        state.DeviceHandle = 0;
    }
}

// Sends one frame and judges it by the first byte that comes back. The purge must come before the
// write: otherwise a byte left from an earlier exchange could be taken for this frame's
// acknowledgement.
LinkResult SendFrame(uint32_t length, const uint8_t* bytes) {
    LinkHold hold;
    if (PurgeDevice() != platform::kOk)
        return kLinkPurgeFailed;
    if (WriteDevice(bytes, length) != platform::kOk)
        return kLinkWriteFailed;
    const WaitOutcome wait = WaitForBytes();
    if (wait.end == WaitEnd::kQueueFailed)
        return kLinkQueueFailed;
    if (wait.end == WaitEnd::kStopped)
        return kLinkStopped;
    uint8_t ack = 0;
    uint32_t got = 0;
    if (Read(&ack, 1, &got) != platform::kOk)
        return kLinkReadFailed;
    return ack == kAck ? kLinkOk : kLinkBadAck;
}

// Asks for the slave's answer and gathers it over as many reads as it takes. The buffer may be
// partly filled when the result is not kLinkOk, so callers must check the result before using it.
LinkResult ReceiveAnswer(uint8_t answer[kSlaveAnswerSize]) {
    static constexpr uint8_t kSlaveResponseRequest[2] = {kFrameLead, kSlaveResponseId};
    static constexpr uint32_t kMaxRead = 12;
    LinkHold hold;
    if (PurgeDevice() != platform::kOk)
        return kLinkPurgeFailed;
    if (WriteDevice(kSlaveResponseRequest, sizeof kSlaveResponseRequest) != platform::kOk)
        return kLinkWriteFailed;
    uint32_t kept = 0;
    uint32_t received = 0;
    while (received < kSlaveAnswerSize) {
        const WaitOutcome wait = WaitForBytes();
        if (wait.end == WaitEnd::kQueueFailed)
            return kLinkQueueFailed;
        if (wait.end == WaitEnd::kStopped)
            return kLinkStopped;
        uint8_t chunk[kMaxRead];
        // Limits the read to the chunk buffer: with 20 bytes waiting, 12 are read now and the
        // other 8 on a later turn, if still needed.
        const uint32_t asked = std::min(wait.waiting, kMaxRead);
        uint32_t got = 0;
        if (Read(chunk, asked, &got) != platform::kOk)
            return kLinkReadFailed;
        if (got != asked) {
            // A short read is dropped and the next turn asks again; after an abort, a device
            // that keeps announcing bytes it does not deliver must not hold the wait forever.
            if (wait.stopAsked)
                return kLinkStopped;
            continue;
        }
        // The last chunk can hold more than the answer still lacks. The bound on kept drops the
        // surplus, which keeps the write inside answer.
        for (uint32_t i = 0; i < got && kept < kSlaveAnswerSize; ++i)
            answer[kept++] = chunk[i];
        received += got;
    }
    // Eight leading filler bytes mean that no slave answered. This gives the same result as a stop
    // by the callback, so callers cannot tell the two apart.
    const bool nobody =
        std::all_of(answer, answer + 8, [](uint8_t b) { return b == kNoAnswerByte; });
    return nobody ? kLinkStopped : kLinkOk;
}

// Takes the value from answer bytes 4 to 7, lowest byte first: 78 56 34 12 gives 0x12345678. On
// failure *value is 0, which can also be a real value, so only the result tells them apart.
uint8_t ReceiveValue(uint32_t* value) {
    uint8_t answer[kSlaveAnswerSize] = {};
    if (ReceiveAnswer(answer) != kLinkOk) {
        *value = 0;
        return 1;
    }
    *value = uint32_t{answer[4]} | uint32_t{answer[5]} << 8 | uint32_t{answer[6]} << 16 |
             uint32_t{answer[7]} << 24;
    return 0;
}

} // namespace orvel

using namespace orvel;

extern "C" {

uint8_t OpenDongle(char* statusText, uint8_t* statusLength) {
    LinkHold hold;
    ReportStatus("", hold.Status(), statusText, statusLength);
    // This and the page count are reset even when the device could not be opened; the result
    // depends on the handle alone.
    State().ActiveNad = kWildcardNad;
    State().PagesLeftToErase = 255;
    return State().DeviceHandle ? 0 : 1;
}

uint8_t GetDongleStatus(char* statusText, uint8_t* statusLength) {
    LinkHold hold;
    // Shared exit for the failures with result 1. A driverStatus of 0 is passed where no driver
    // call failed, as for an unexpected reply.
    const auto fail = [&](uint32_t driverStatus, std::string_view text) -> uint8_t {
        ShowDriverStatus(driverStatus);
        ReportStatus("", text, statusText, statusLength);
        return 1;
    };
    if (!State().DeviceHandle)
        return fail(0, "Data Frame Error");
    if (const uint32_t s = PurgeDevice(); s != platform::kOk)
        return fail(s, "Can\xB4t clear USB Buffers");
    if (const uint32_t s = WriteDevice(&kDongleStatusRequest, 1); s != platform::kOk)
        return fail(s, "Can\xB4t send Ini Data");
    // stopAsked is not looked at here: a reply that is already waiting is read and reported even
    // if the callback asked to stop on that turn.
    const WaitOutcome wait = WaitForBytes();
    if (wait.end == WaitEnd::kQueueFailed)
        return fail(wait.status, "Can\xB4t get Device Status");
    if (wait.end == WaitEnd::kStopped) {
        ReportStatus("", "Aborted waiting for Dongle Status response", statusText, statusLength);
        return 6;
    }
    uint8_t reply = 0;
    uint32_t got = 0;
    if (const uint32_t s = Read(&reply, 1, &got); s != platform::kOk)
        return fail(s, "Can\xB4t read data");
    switch (reply) {
    case kStatusReady:
        ReportStatus("", "Dongle Ok", statusText, statusLength);
        return 0;
    case kStatusI2cDongle:
        return fail(0, "Detect I2C-Dongle");
    case kStatusNotOk:
        return fail(0, "Dongle not Ok");
    default:
        return fail(0, "Data Frame Error");
    }
}

uint8_t DoReadDongleIdent(uint32_t selector, char* statusText, uint8_t* statusLength) {
    static constexpr uint32_t kMaxRead = 400;
    LinkHold hold;
    // Written first because the abort path below returns without a text of its own.
    ReportStatus("", kNoError, statusText, statusLength);
    const auto fail = [&](std::string_view text) -> uint8_t {
        ReportStatus("Can\xB4t read Dongle Ident", text, statusText, statusLength);
        return 1;
    };
    if (PurgeDevice() != platform::kOk)
        return fail("Error in Dongle Ident Sequence (P)");
    // Only the low byte of selector is sent, so 0x102 asks for the same as 0x02.
    const uint8_t request[2] = {kDongleIdentRequest, static_cast<uint8_t>(selector & 0xFF)};
    if (WriteDevice(request, sizeof request) != platform::kOk)
        return fail("Error in Dongle Ident Sequence (W)");
    uint8_t ident[kDongleIdentSize];
    uint32_t kept = 0;
    while (kept < kDongleIdentSize) {
        const WaitOutcome wait = WaitForBytes();
        if (wait.end == WaitEnd::kQueueFailed)
            return fail("Error in Dongle Ident Sequence (Q)");
        if (wait.end == WaitEnd::kStopped)
            return 1; // an abort leaves the status at "No error"
        uint8_t chunk[kMaxRead];
        const uint32_t asked = std::min(wait.waiting, kMaxRead);
        uint32_t got = 0;
        if (Read(chunk, asked, &got) != platform::kOk)
            return fail("Error in Dongle Ident Sequence (R)");
        // Unlike in ReceiveAnswer, a short read ends the call here instead of being asked for
        // again.
        if (got != asked)
            return fail("Error in Dongle Ident Sequence (L)");
        for (uint32_t i = 0; i < got && kept < kDongleIdentSize; ++i)
            ident[kept++] = chunk[i];
    }
    // The length is given explicitly because ident has no terminating zero, and a zero byte inside
    // it does not cut the text short.
    ReportStatus("", std::string_view(reinterpret_cast<const char*>(ident), kDongleIdentSize),
                 statusText, statusLength);
    return 0;
}

} // extern "C"
