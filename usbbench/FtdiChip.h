// One emulated FTDI FT232R at the usbdevfs level, with the simulated bench's dongle and boot
// kernel answering behind its bulk endpoints.
#pragma once

#include "sim/SimBench.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace quill::usbbench {

struct ChipOptions {
    std::string serial = "81819788";
    std::string description = "Zorva USB-Combi-Downloader";
    std::string manufacturer = "FTDI";
    char variant = '0';
    std::string flashPath;    // empty: the flash lives in memory only
    bool realTime = false;    // replies come when the bus would have carried them
    uint64_t unplugAfter = 0; // bulk OUT bytes after which the device goes away; 0: never
    bool busy = false;        // another program holds the interface
    bool stallWrites = false; // bulk OUT never completes
    bool silentReads = false; // bulk IN never completes, not even with the status packet
    // The kernel driver bound to the interface at plug-in ("ftdi_sio" for a USB-serial
    // adapter); empty: none. A claim fails while it is bound; a detach unbinds it.
    std::string kernelDriver;
    std::string failStep; // "erase", "program", "checksum": that step fails once, as for sim
    // The target's LIN serial number (identifier 1); none: the kernel does not answer it.
    std::optional<uint32_t> targetSerial = orvel::sim::kSimDefaultSerial;
};

class FtdiChip {
  public:
    using Clock = std::chrono::steady_clock;

    explicit FtdiChip(const ChipOptions& options);
    ~FtdiChip();
    FtdiChip(const FtdiChip&) = delete;
    FtdiChip& operator=(const FtdiChip&) = delete;

    // The umockdev worker thread's entry: answers one ioctl of the client.
    bool HandleIoctl(UMockdevIoctlClient* client);
    // A client closed the device (or its program ended): its claim and its URBs go, as the
    // kernel drops them when the file is closed.
    void ClientVanished(UMockdevIoctlClient* client);

    // Bytes the chip received from the dongle side and will hand out (a banner after power-up).
    void Inject(const std::vector<uint8_t>& bytes);
    // The device disappears: pending and later requests fail with ENODEV.
    void Unplug();
    bool Gone() const;
    // The device disappears once `bytes` more bytes were written to it.
    void UnplugAfterMore(uint64_t bytes);
    // Plugged in again (a fresh power-up: empty buffers, default latency).
    void Replug();

    // Counters and settings as the client left them.
    uint8_t Latency() const;
    uint64_t BytesOut() const;
    uint32_t InPackets() const;  // bulk IN packets handed back, status-only ones included
    uint32_t EmptyReads() const; // bulk IN transfers that carried no data
    bool Claimed() const;
    uint32_t Claims() const;   // interface claims granted since plug-in
    uint32_t Detaches() const; // kernel drivers detached since plug-in
    bool DriverBound() const;
    // Resets of the chip's buffers since plug-in, from the host's side: what waits to be read
    // (RX) and what the host wrote and the chip has not sent yet (TX). A port reset counts apart.
    uint32_t RxResets() const;
    uint32_t TxResets() const;

    // The bench behind the endpoints. Lock() before touching it while a client runs.
    orvel::sim::SimBench& Bench() { return bench_; }
    std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mutex_); }

    const ChipOptions& Options() const { return options_; }

    // The raw descriptors sysfs shows for the device.
    static std::vector<uint8_t> Descriptors();

  private:
    struct InFlight {
        UMockdevIoctlData* urb; // the client's URB, with its buffer resolved
        Clock::time_point latencyDue;
    };

    int SubmitUrb(UMockdevIoctlData* urb, UMockdevIoctlClient* client);
    int GetDriver(UMockdevIoctlData* arg, UMockdevIoctlClient* client) const;
    int DriverIoctl(UMockdevIoctlData* arg);
    int SubmitOwnUrb(UMockdevIoctlData* urb, UMockdevIoctlClient* client);
    bool OwnedBy(UMockdevIoctlData* urb, UMockdevIoctlClient* client) const;
    int Control(uint8_t* setup, uint8_t* data, int room);
    int StringDescriptor(uint8_t index, uint8_t* data, int room) const;
    // Moves the URBs whose time has come to done_; the earliest moment one more can finish.
    Clock::time_point Progress(Clock::time_point now);
    void FillIn(UMockdevIoctlData* urb);
    void CarryOut();
    void Finish(UMockdevIoctlData* urb, int status, int actual);
    void FailAllPending(int status);

    ChipOptions options_;
    mutable std::mutex mutex_;
    orvel::sim::SimBench bench_;
    orvel::platform::DeviceHandle dongle_ = 0;
    std::deque<uint8_t> rx_;   // bytes in the chip waiting for a bulk IN
    std::vector<uint8_t> out_; // the host's write so far
    std::vector<InFlight> reads_;
    std::vector<UMockdevIoctlData*> stalled_;
    std::deque<UMockdevIoctlData*> done_;
    uint8_t latency_ = 16;
    uint64_t bytesOut_ = 0;
    uint32_t inPackets_ = 0;
    uint32_t emptyReads_ = 0;
    bool claimed_ = false;
    bool driverBound_ = false;
    uint32_t claims_ = 0;
    uint32_t detaches_ = 0;
    uint32_t rxResets_ = 0;
    uint32_t txResets_ = 0;
    bool gone_ = false;
    bool unplugged_ = false; // the --unplug-after fault has happened
    // Which open of the device (one client per open file) holds the interface, and whose URB
    // each one is: several programs may have the device open, only one may claim it, and each
    // reaps only its own URBs.
    UMockdevIoctlClient* claimant_ = nullptr;
    std::map<UMockdevIoctlData*, UMockdevIoctlClient*> owners_;
};

} // namespace quill::usbbench
