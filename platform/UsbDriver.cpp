// The "usb" backend: an FTDI USB device through libftdi1.
#include "DongleChoice.h"
#include "DongleLock.h"
#include "Driver.h"
#include "UsbDevices.h"

#include <libftdi1/ftdi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace orvel::platform {
namespace {

// libftdi answers with negative numbers that differ per call; the link layer only needs to know
// which driver status they stand for.
uint32_t FromFtdi(int rc, uint32_t failure) {
    return rc < 0 ? failure : kOk;
}

// libftdi's answers when it opens a device: -4 the device node could not be opened; -3, -5 and
// -11 the interface is claimed (by another program, or a kernel driver that would not let go of
// it); -8 no permission to take it over.
constexpr int kNodeOpenFailed = -4;
constexpr int kConfigurationRefused = -3;
constexpr int kClaimFailed = -5;
constexpr int kNoPermission = -8;
constexpr int kDetachFailed = -11;

std::mutex g_openedMutex;
OpenedDevice g_opened;

class UsbDriver final : public Driver {
  public:
    ~UsbDriver() override {
        if (ctx_)
            CloseDevice();
    }

    uint32_t Open(const char* name, uint32_t openBy, DeviceHandle* handle) override {
        return OpenFrom(OpenWithCause(name, openBy), handle);
    }

    OpenOutcome OpenWithCause(const char* name, uint32_t openBy) override {
        return TellingOutcome(&descriptionFailure_, openBy, OpenOnce(name, openBy));
    }

    uint32_t SetLatencyTimer(DeviceHandle handle, uint8_t milliseconds) override {
        if (handle != kHandle || !ctx_)
            return kInvalidHandle;
        return FromFtdi(ftdi_set_latency_timer(ctx_, milliseconds), kIoError);
    }

    uint32_t Purge(DeviceHandle handle, uint32_t mask) override {
        if (handle != kHandle || !ctx_)
            return kInvalidHandle;
        int rc = 0;
        if ((mask & (kPurgeRx | kPurgeTx)) == (kPurgeRx | kPurgeTx))
            rc = ftdi_tcioflush(ctx_);
        else if (mask & kPurgeRx)
            rc = ftdi_tciflush(ctx_);
        else if (mask & kPurgeTx)
            rc = ftdi_tcoflush(ctx_);
        if (mask & kPurgeRx)
            fifo_.clear();
        return FromFtdi(rc, kIoError);
    }

    uint32_t Write(DeviceHandle handle, const uint8_t* bytes, uint32_t count,
                   uint32_t* written) override {
        *written = 0;
        if (handle != kHandle || !ctx_)
            return kInvalidHandle;
        // No wait of the link's runs while a write does, so the write keeps its own time limit:
        // the bytes' time on the chip's line plus a second. A device that takes nothing for that
        // long has stopped listening.
        const auto limit =
            std::chrono::milliseconds(kWriteGraceMs + uint64_t{count} * 10 * 1000 / kLineBaud);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        uint32_t done = 0;
        while (done < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return kFailedToWriteDevice;
            ctx_->usb_write_timeout = static_cast<int>(left.count());
            const int rc = ftdi_write_data(ctx_, bytes + done, static_cast<int>(count - done));
            if (rc < 0)
                return kFailedToWriteDevice;
            done += static_cast<uint32_t>(rc);
        }
        *written = done;
        return kOk;
    }

    uint32_t GetQueueStatus(DeviceHandle handle, uint32_t* bytesWaiting) override {
        *bytesWaiting = 0;
        if (handle != kHandle || !ctx_)
            return kInvalidHandle;
        // libftdi has no queue query: read what the chip has now into the local FIFO.
        uint8_t chunk[512];
        const int rc = ftdi_read_data(ctx_, chunk, sizeof chunk);
        if (rc < 0)
            return kIoError;
        if (fifo_.size() + static_cast<size_t>(rc) > kFifoLimit)
            return kInsufficientResources; // a device that floods us is not a dongle we know
        fifo_.insert(fifo_.end(), chunk, chunk + rc);
        *bytesWaiting = static_cast<uint32_t>(fifo_.size());
        return kOk;
    }

    uint32_t Read(DeviceHandle handle, uint8_t* buffer, uint32_t count, uint32_t* got) override {
        *got = 0;
        if (handle != kHandle || !ctx_)
            return kInvalidHandle;
        const auto n = static_cast<uint32_t>(std::min<size_t>(count, fifo_.size()));
        std::copy_n(fifo_.begin(), n, buffer);
        fifo_.erase(fifo_.begin(), fifo_.begin() + n);
        *got = n;
        return kOk;
    }

    uint32_t Close(DeviceHandle handle) override {
        if (handle != kHandle || !ctx_)
            return kInvalidHandle;
        CloseDevice();
        return kOk;
    }

  private:
    static constexpr DeviceHandle kHandle = 0x5542; // the one handle this backend hands out

    OpenOutcome OpenOnce(const char* name, uint32_t openBy) {
        if (ctx_) // one dongle at a time, as the link layer uses it
            return OpenOutcome::Failed(kDeviceNotOpened, OpenCause::kInUse);
        if (!name || (openBy != kOpenByDescription && openBy != kOpenBySerialNumber))
            return OpenOutcome::Failed(kInvalidParameter, OpenCause::kOther);
        // Without a USB bus to search (libusb cannot start, as in a container) no dongle can
        // be attached either.
        ftdi_context* ctx = ftdi_new();
        if (!ctx)
            return OpenOutcome::Failed(kInsufficientResources, OpenCause::kNoUsb, {},
                                       "cannot search the USB devices: the USB library cannot "
                                       "start");
        OpenOutcome outcome = OpenChosen(ctx, name, openBy == kOpenByDescription);
        if (outcome.status != kOk) {
            ftdi_free(ctx);
            return outcome;
        }
        // Reads return what is there: an empty one ends with the chip's status packet after the
        // latency timer (2 ms). The timeout only guards against a chip that stops answering; at
        // 50 ms a busy host that handled the timer before the finished read failed downloads.
        ctx->usb_read_timeout = 250;
        ctx_ = ctx;
        fifo_.clear();
        outcome.handle = kHandle;
        return outcome;
    }

    // Opens into `ctx` the device that the dongle choice and the open by description
    // (`byDescription`) or by serial of `name` select, skipping busy devices when nothing is
    // chosen. Only the device opened is claimed (and loses its kernel driver).
    OpenOutcome OpenChosen(ftdi_context* ctx, const char* name, bool byDescription) {
        const DongleChoice choice = CurrentDongleChoice();
        ftdi_device_list* list = nullptr;
        std::vector<FoundDevice> found;
        std::string error;
        if (!FindFtdiDevices(ctx, true, lock_.HeldPort(), &list, &found, &error)) {
            ftdi_list_free(&list);
            return OpenOutcome::Failed(kIoError, OpenCause::kOther, {}, error);
        }
        std::vector<UsbDongle> infos;
        for (const FoundDevice& f : found)
            infos.push_back(f.info);
        std::vector<size_t> order = OpenCandidates(infos, choice, name, byDescription);
        // The dongle this process has used so far, while it is attached, is the only one it
        // takes.
        if (const std::string held = lock_.HeldPort(); !held.empty()) {
            const auto at = std::find_if(infos.begin(), infos.end(),
                                         [&](const UsbDongle& d) { return d.port == held; });
            if (at == infos.end()) {
                lock_.Drop(held);
            } else {
                const size_t index = static_cast<size_t>(at - infos.begin());
                if (std::find(order.begin(), order.end(), index) != order.end())
                    order = {index};
            }
        }
        std::vector<Attempt> attempts;
        for (const size_t i : order) {
            attempts.push_back(Try(ctx, found[i]));
            attempts.back().index = i;
            const Attempt::Result result = attempts.back().result;
            // Held by another program, or its lock is not ours to use: with nothing chosen the
            // next one may do.
            if (result != Attempt::kBusy && result != Attempt::kLockRefused)
                break;
        }
        OpenOutcome outcome = ExplainOpen(infos, choice, attempts);
        if (outcome.status == kOk) {
            const UsbDongle& d = infos[attempts.back().index];
            std::lock_guard<std::mutex> lock(g_openedMutex);
            g_opened = {d.serial, d.port};
        }
        ftdi_list_free(&list);
        return outcome;
    }

    // Takes the device's lock, then opens it; the lock goes again when the open fails.
    Attempt Try(ftdi_context* ctx, const FoundDevice& f) {
        if (f.info.state == DongleState::NoAccess)
            return {Attempt::kNoAccess, 0, {}};
        if (f.info.state == DongleState::Busy)
            return {Attempt::kBusy, 0, {}};
        const DongleLock::Taken lock = lock_.Take(f.info.port);
        if (lock.state == DongleLock::Taken::kBusy)
            return {Attempt::kBusy, 0, {}};
        if (lock.state == DongleLock::Taken::kRefused)
            return {Attempt::kLockRefused, 0, lock.line};
        const int rc = ftdi_usb_open_dev(ctx, f.device);
        if (rc == 0)
            return {Attempt::kOpened, 0, {}};
        if (lock.state == DongleLock::Taken::kTaken)
            lock_.Drop(f.info.port);
        if (rc == kConfigurationRefused || rc == kClaimFailed || rc == kDetachFailed)
            return {Attempt::kBusy, 0, {}};
        if (rc == kNodeOpenFailed || rc == kNoPermission)
            return {Attempt::kNoAccess, 0, {}};
        return {Attempt::kFailed, 0, ftdi_get_error_string(ctx)};
    }
    static constexpr size_t kFifoLimit = 1 << 20;
    static constexpr uint64_t kWriteGraceMs = 1000;
    static constexpr uint64_t kLineBaud = 9600; // libftdi's rate after open, which we keep

    void CloseDevice() {
        ftdi_usb_close(ctx_);
        ftdi_free(ctx_);
        ctx_ = nullptr;
        fifo_.clear();
    }

    ftdi_context* ctx_ = nullptr;
    std::deque<uint8_t> fifo_;
    std::optional<OpenOutcome> descriptionFailure_; // the last open, a failed one by description
    DongleLock lock_;
};

} // namespace

OpenedDevice LastOpenedDevice() {
    std::lock_guard<std::mutex> lock(g_openedMutex);
    return g_opened;
}

std::unique_ptr<Driver> MakeUsbDriver() {
    return std::make_unique<UsbDriver>();
}

} // namespace orvel::platform
