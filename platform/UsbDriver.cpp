// The "usb" backend: an FTDI USB device through libftdi1.
#include "DongleChoice.h"
#include "Driver.h"

#include <libftdi1/ftdi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

namespace orvel::platform {
namespace {

// libftdi answers with negative numbers that differ per call; the link layer only needs to know
// which driver status they stand for.
uint32_t FromFtdi(int rc, uint32_t failure) {
    return rc < 0 ? failure : kOk;
}

class UsbDriver final : public Driver {
  public:
    ~UsbDriver() override {
        if (ctx_)
            CloseDevice();
    }

    uint32_t Open(const char* name, uint32_t openBy, DeviceHandle* handle) override {
        *handle = 0;
        // An open starts afresh, except the library's open by serial right after its open by
        // description failed: why the first one failed may say more than "not found".
        const bool second = openBy == kOpenBySerialNumber && descriptionOpenFailed_;
        descriptionOpenFailed_ = false;
        if (!second)
            NoteOpenFailure(OpenFailure::kUnknown);
        if (ctx_) {
            NoteOpenFailure(OpenFailure::kInUse);
            return kDeviceNotOpened; // one dongle at a time, as the link layer uses it
        }
        if (openBy != kOpenByDescription && openBy != kOpenBySerialNumber)
            return kInvalidParameter;
        // Without a USB bus to search (libusb cannot start, as in a container) no dongle can
        // be attached either.
        ftdi_context* ctx = ftdi_new();
        if (!ctx) {
            NoteOpenFailure(OpenFailure::kNotAttached);
            return kInsufficientResources;
        }
        // Notes which device opened, or why none did.
        const uint32_t status = OpenChosenUsbDevice(ctx, name, openBy == kOpenByDescription);
        if (status != kOk) {
            descriptionOpenFailed_ = openBy == kOpenByDescription;
            ftdi_free(ctx);
            return status;
        }
        // Reads return what is there: an empty one ends with the chip's status packet after the
        // latency timer (2 ms). The timeout only guards against a chip that stops answering; at
        // 50 ms a busy host that handled the timer before the finished read failed downloads.
        ctx->usb_read_timeout = 250;
        ctx_ = ctx;
        fifo_.clear();
        *handle = kHandle;
        return kOk;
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
    bool descriptionOpenFailed_ = false; // the last open was a failed one by description
};

} // namespace

std::unique_ptr<Driver> MakeUsbDriver() {
    return std::make_unique<UsbDriver>();
}

} // namespace orvel::platform
