// The simulated bench: a USB-LIN dongle, the LIN bus with its nodes, and a virtual clock.
#pragma once

#include "platform/Driver.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::sim {

// A slave on the simulated LIN bus.
class LinNode {
  public:
    virtual ~LinNode() = default;
    // A master request frame (identifier 0x3C): eight data bytes and the checksum as sent.
    virtual void OnMasterRequest(const uint8_t data[8], uint8_t checksum) = 0;
    // The slave response header (identifier 0x3D): true with eight data bytes when the node
    // answers.
    virtual bool OnSlaveResponse(uint8_t data[8]) = 0;
    // Called after each write of the dongle has been carried onto the bus.
    virtual void OnWriteDone() {}
};

// Virtual time: the LIN bus at 19200 baud plus the pauses the library asked for.
struct VirtualClock {
    uint64_t busMicros = 0;
    uint64_t pauseMicros = 0;
    uint64_t busFrames = 0;
    uint64_t TotalMicros() const { return busMicros + pauseMicros; }
};

// Microseconds one LIN frame with `dataBytes` data bytes takes at 19200 baud: a 34-bit header
// (break, sync, protected identifier) and 10 bits for each data byte and the checksum.
constexpr uint64_t FrameMicros(uint32_t dataBytes) {
    return ((34u + 10u * (dataBytes + 1u)) * 1000000ull + 19200 / 2) / 19200;
}

enum class ExchangeKind { Status, Ident, MasterRequest, SlaveResponse, Unknown };

// One write to the dongle, as the fault hook sees it.
struct Exchange {
    ExchangeKind kind = ExchangeKind::Unknown;
    uint32_t index = 0;  // counts writes since the bench was made or ResetCounters
    uint32_t frames = 0; // master request commands in this write
    uint8_t nad = 0;     // of the first master request command
    uint8_t sid = 0;     // of the first master request command
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
};

enum class Fault {
    None,
    Silent,   // the dongle says nothing: no acknowledgement, status, ident or answer
    WrongAck, // the first reply byte is wrong (0x15 for an acknowledgement)
    NoAnswer, // slave response: the dongle reports that no slave answered (0xFE bytes)
    Fragment, // the reply arrives one byte per poll turn
    Garble,   // master requests reach the bus corrupted (nodes drop them), replies flipped
    Unplug,   // the device is gone from this write on, until Replug
    Slow,     // the reply is held back for SlowTurns poll turns
};

using FaultHook = std::function<Fault(const Exchange&)>;

// The dongle half. Also the driver backend "sim".
class SimDongle : public platform::Driver {
  public:
    SimDongle();

    // Bus and nodes (not owned).
    void Attach(LinNode* node);
    void DetachAll();

    // Identity and behaviour.
    std::string description = "Zorva USB-Combi-Downloader";
    std::string serialNumber = "81819788";
    uint8_t statusByte = 0x04;
    std::array<uint8_t, 30> ident{};
    uint8_t answerLeadByte = 0x00; // byte 0 of every slave answer
    uint32_t answerLength = 9;     // the dongle may send more than 9 bytes
    uint32_t fragmentBytes = 0;    // 0: replies at once; n: n bytes per poll turn
    uint32_t slowTurns = 1000;     // poll turns a Slow reply is held back
    // Replies appear only after the modelled bus time has passed on the wall clock, so the bench
    // feels like the real bus (the demo); tests and benchmarks leave it off. A queue query that
    // finds nothing then waits, as the chip does, up to the latency timer.
    bool realTime = false;
    // Keep every write for Writes(); a long-running program switches it off.
    bool recordWrites = true;
    uint8_t latencySeen = 0; // last latency timer set

    void SetFaultHook(FaultHook hook) { faultHook_ = std::move(hook); }
    // The device node refuses this user (no udev rule): Open fails for want of permission.
    bool accessDenied = false;
    void Unplug() { plugged_ = false; }
    void Replug() { plugged_ = true; }
    bool Plugged() const { return plugged_; }

    VirtualClock& Clock() { return clock_; }
    void ResetCounters();

    // Everything written to the dongle, in order (one entry per Write call).
    const std::vector<std::vector<uint8_t>>& Writes() const { return writes_; }
    uint32_t OpenCount() const { return openCount_; }
    bool IsOpen() const { return open_; }
    uint32_t PendingReplyBytes() const { return static_cast<uint32_t>(reply_.size()); }
    // When the bus has carried the last write's reply (meaningful with realTime pacing).
    std::chrono::steady_clock::time_point ReadyAt() const { return readyAt_; }

    // platform::Driver
    uint32_t Open(const char* name, uint32_t openBy, platform::DeviceHandle* handle) override;
    platform::OpenOutcome OpenWithCause(const char* name, uint32_t openBy) override;
    uint32_t SetLatencyTimer(platform::DeviceHandle handle, uint8_t milliseconds) override;
    uint32_t Purge(platform::DeviceHandle handle, uint32_t mask) override;
    uint32_t Write(platform::DeviceHandle handle, const uint8_t* bytes, uint32_t count,
                   uint32_t* written) override;
    uint32_t GetQueueStatus(platform::DeviceHandle handle, uint32_t* bytesWaiting) override;
    uint32_t Read(platform::DeviceHandle handle, uint8_t* buffer, uint32_t count,
                  uint32_t* got) override;
    uint32_t Close(platform::DeviceHandle handle) override;

  private:
    uint32_t CheckHandle(platform::DeviceHandle handle) const;
    void Queue(std::vector<uint8_t> bytes, Fault fault);
    void CarryMasterRequests(const uint8_t* bytes, uint32_t count, bool garble);
    void CarrySlaveResponse(Fault fault);

    std::vector<LinNode*> nodes_;
    FaultHook faultHook_;
    bool plugged_ = true;
    bool open_ = false;
    uint32_t openCount_ = 0;
    uint32_t exchangeIndex_ = 0;
    std::deque<uint8_t> reply_; // bytes the host can read now
    std::deque<uint8_t> held_;  // bytes still on their way (fragmented or slow replies)
    uint32_t holdTurns_ = 0;
    std::chrono::steady_clock::time_point readyAt_{};
    uint32_t dripBytes_ = 0; // bytes released per poll turn while held_ is not empty
    std::vector<std::vector<uint8_t>> writes_;
    VirtualClock clock_;
};

inline constexpr uint32_t kSimFlashSize = 0x20000;
inline constexpr uint32_t kSimDefaultSerial = 0x0001E240;

// ORVEL_SIM_SERIAL as a serial number: hex ("0x1E240" or "1E240"), or "none" for a kernel that
// does not answer identifier 1. False for anything else.
bool ParseSimSerial(std::string_view text, std::optional<uint32_t>* serial);
inline constexpr uint32_t kSimPageSize = 0x800;

// The target: a LIN node running the boot kernel, with 128 KiB of NOR flash.
class SimKernel : public LinNode {
  public:
    explicit SimKernel(char variant = '0', uint8_t initialNad = 0x7F);
    ~SimKernel() override;
    SimKernel(const SimKernel&) = delete;
    SimKernel& operator=(const SimKernel&) = delete;

    char variant;
    uint8_t initialNad;
    uint8_t nad;
    uint32_t resets = 0;
    // The LIN serial number it answers identifier 1 with (D1..D4, least significant byte
    // first); none: it does not answer identifier 1, as an older kernel.
    std::optional<uint32_t> serial = kSimDefaultSerial;
    // Answer bytes (D1..D5) for Read by Identifier of identifiers other than 0 and 1.
    std::array<uint8_t, 5> OtherIdentifierData(uint8_t identifier) const;

    std::vector<uint8_t>& Flash() { return flash_; }
    const std::vector<uint8_t>& Flash() const { return flash_; }
    // Keeps the flash in `path` (loaded now if present, created 0xFF-filled when missing, saved
    // after every write that changed it), locked against a second bench. Returns false with
    // `error` when the file is unusable: not writable, not 131072 bytes, or in use. When a save
    // fails later, the kernel stops answering.
    bool PersistTo(const std::string& path, std::string* error);
    uint32_t PageChecksum(uint32_t page) const;

    // Counters for tests.
    uint32_t erases = 0;
    uint32_t dataCommands = 0;
    uint32_t ignoredFrames = 0; // frames with a wrong checksum or for another NAD

    void OnMasterRequest(const uint8_t data[8], uint8_t checksum) override;
    bool OnSlaveResponse(uint8_t data[8]) override;
    void OnWriteDone() override;

  private:
    void Respond(uint8_t pci, uint8_t rsid, std::array<uint8_t, 5> d);
    bool Addressed(uint8_t requestNad) const;

    std::vector<uint8_t> flash_;
    int persistFd_ = -1;
    bool persistFailed_ = false;
    uint64_t dirtyPages_ = 0; // pages changed since the flash file was last written
    bool writing_ = false;
    uint32_t writePage_ = 0;
    uint32_t writeOffset_ = 0;
    bool hasResponse_ = false;
    std::array<uint8_t, 8> response_{};
};

// Dongle and kernel wired together, the way ORVEL_DONGLE=sim runs.
struct SimBench {
    SimDongle dongle;
    SimKernel kernel;
    explicit SimBench(char variant = '0') : kernel(variant) { dongle.Attach(&kernel); }
};

// A fault hook that makes one step of a download fail, once: "erase" the dongle refuses the
// first page erase; "program" the first page's data is lost on the bus, so its verify fails;
// "checksum" the data that writes the page-0 checksum word is lost, so page 0's verify fails.
// Any other name gives no hook.
FaultHook RefuseAt(std::string_view step);

// The bench for ORVEL_DONGLE=sim: ORVEL_SIM_VARIANT picks the variant ('0' default),
// ORVEL_SIM_FLASH a file that keeps the flash across runs, ORVEL_SIM_REALTIME=1 paces replies
// at bus speed, ORVEL_SIM_FAIL makes a download fail at the step it names (see SilenceAt),
// ORVEL_SIM_SERIAL sets the target's serial number (see ParseSimSerial).
std::unique_ptr<SimBench> MakeBenchFromEnvironment();

} // namespace orvel::sim
