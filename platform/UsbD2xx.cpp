// The "usb" backend on Windows: an FTDI device through FTDI's D2XX driver (ftd2xx.dll), loaded at
// the first call so that a PC without the driver still runs everything but the dongle.
#include "D2xx.h"
#include "DongleChoice.h"
#include "Driver.h"
#include "UsbDevices.h"

#include "base/Loader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvel::platform {
namespace {

constexpr const char* kDriverFile = "ftd2xx.dll";

struct D2xxCalls {
    d2xx::OpenEx openEx = nullptr;
    d2xx::SetLatencyTimer setLatencyTimer = nullptr;
    d2xx::Purge purge = nullptr;
    d2xx::Write write = nullptr;
    d2xx::GetQueueStatus getQueueStatus = nullptr;
    d2xx::Read read = nullptr;
    d2xx::Close close = nullptr;
    d2xx::SetTimeouts setTimeouts = nullptr;
    d2xx::CreateDeviceInfoList createDeviceInfoList = nullptr;
    d2xx::GetDeviceInfoDetail getDeviceInfoDetail = nullptr;
};

// The driver's calls, or null with the line for the operator.
const D2xxCalls* Calls(std::string* error) {
    static const struct Loaded {
        D2xxCalls calls;
        std::string error;
        bool ok = false;
        Loaded() {
            quill::base::Loader lib(kDriverFile);
            if (!lib.Loaded()) {
                error = std::string(kDriverFile) + " cannot be loaded (" + lib.Error() +
                        "): install FTDI's D2XX driver";
                return;
            }
            lib.Take(calls.openEx, "FT_OpenEx");
            lib.Take(calls.setLatencyTimer, "FT_SetLatencyTimer");
            lib.Take(calls.purge, "FT_Purge");
            lib.Take(calls.write, "FT_Write");
            lib.Take(calls.getQueueStatus, "FT_GetQueueStatus");
            lib.Take(calls.read, "FT_Read");
            lib.Take(calls.close, "FT_Close");
            lib.Take(calls.setTimeouts, "FT_SetTimeouts");
            lib.Take(calls.createDeviceInfoList, "FT_CreateDeviceInfoList");
            lib.Take(calls.getDeviceInfoDetail, "FT_GetDeviceInfoDetail");
            ok = lib.All();
            if (!ok)
                error = std::string(kDriverFile) +
                        " lacks a call this program needs: install FTDI's D2XX driver";
        }
    } loaded;
    if (!loaded.ok) {
        *error = loaded.error;
        return nullptr;
    }
    return &loaded.calls;
}

// A string the driver filled, up to its NUL or the buffer's end.
std::string Text(const char* buffer, size_t size) {
    return std::string(buffer, std::find(buffer, buffer + size, '\0'));
}

// The location id as a port path: one hex digit per level, the root hub first ("1-2.3" for
// 0x123), so that ORVEL_DONGLE_PORT and --dongle take it as they take a Linux port path.
std::string PortOf(uint32_t locId) {
    std::string digits;
    for (int shift = 28; shift >= 0; shift -= 4) {
        const uint32_t digit = (locId >> shift) & 0xF;
        if (digit != 0 || !digits.empty())
            digits += std::to_string(digit) + (digits.empty() ? "-" : ".");
    }
    if (digits.size() < 2 || digits.find('-') == digits.size() - 1)
        return {}; // no port chain below the hub
    digits.pop_back();
    return digits;
}

struct Listed {
    UsbDongle info;
    uint32_t locId = 0;
};

// Every device the driver knows, in port order. False with `error` when it cannot say.
bool ListDevices(const D2xxCalls& ft, std::vector<Listed>* out, std::string* error) {
    uint32_t count = 0;
    if (const d2xx::Status rc = ft.createDeviceInfoList(&count); rc != d2xx::kFtOk) {
        *error = "FTDI's D2XX driver cannot list the devices (status " + std::to_string(rc) + ")";
        return false;
    }
    constexpr uint32_t kMostDevices = 128; // more than any station holds: a driver gone astray
    for (uint32_t i = 0; i < std::min(count, kMostDevices); ++i) {
        uint32_t flags = 0, type = 0, id = 0, locId = 0;
        char serial[d2xx::kSerialBytes] = {};
        char description[d2xx::kDescriptionBytes] = {};
        d2xx::Handle handle = nullptr;
        if (ft.getDeviceInfoDetail(i, &flags, &type, &id, &locId, serial, description, &handle) !=
            d2xx::kFtOk)
            continue; // gone since the list was made
        Listed d;
        d.info.serial = Text(serial, sizeof serial);
        d.info.description = Text(description, sizeof description);
        d.info.port = PortOf(locId);
        d.info.state = flags & d2xx::kFtFlagsOpened ? DongleState::Busy : DongleState::Free;
        d.locId = locId;
        out->push_back(std::move(d));
    }
    std::stable_sort(out->begin(), out->end(),
                     [](const Listed& a, const Listed& b) { return a.locId < b.locId; });
    return true;
}

std::mutex g_openedMutex;
OpenedDevice g_opened;

class D2xxDriver final : public Driver {
  public:
    ~D2xxDriver() override {
        if (handle_ != nullptr)
            calls_->close(handle_);
    }

    uint32_t Open(const char* name, uint32_t openBy, DeviceHandle* handle) override {
        return OpenFrom(OpenWithCause(name, openBy), handle);
    }

    OpenOutcome OpenWithCause(const char* name, uint32_t openBy) override {
        return TellingOutcome(&descriptionFailure_, openBy, OpenOnce(name, openBy));
    }

    uint32_t SetLatencyTimer(DeviceHandle handle, uint8_t milliseconds) override {
        if (!Ours(handle))
            return kInvalidHandle;
        return calls_->setLatencyTimer(handle_, milliseconds);
    }

    uint32_t Purge(DeviceHandle handle, uint32_t mask) override {
        if (!Ours(handle))
            return kInvalidHandle;
        return calls_->purge(handle_, mask & (d2xx::kFtPurgeRx | d2xx::kFtPurgeTx));
    }

    uint32_t Write(DeviceHandle handle, const uint8_t* bytes, uint32_t count,
                   uint32_t* written) override {
        *written = 0;
        if (!Ours(handle))
            return kInvalidHandle;
        // The driver's write waits up to its write timeout, then says FT_OK with fewer bytes
        // written: a dongle that stopped taking bytes. The limit is the bytes' time on the
        // chip's line plus a grace, as on Linux; raised before a write that needs longer.
        const uint64_t limit = kWriteGraceMs + uint64_t{count} * 10 * 1000 / kLineBaud;
        if (limit > writeTimeoutMs_) {
            const uint32_t capped = static_cast<uint32_t>(
                std::min<uint64_t>(limit, std::numeric_limits<uint32_t>::max()));
            if (const uint32_t rc = calls_->setTimeouts(handle_, kReadTimeoutMs, capped); rc != kOk)
                return rc;
            writeTimeoutMs_ = capped;
        }
        const uint32_t rc = calls_->write(handle_, const_cast<uint8_t*>(bytes), count, written);
        *written = std::min(*written, count);
        if (rc == kOk && *written < count)
            return kFailedToWriteDevice;
        return rc;
    }

    uint32_t GetQueueStatus(DeviceHandle handle, uint32_t* bytesWaiting) override {
        *bytesWaiting = 0;
        if (!Ours(handle))
            return kInvalidHandle;
        return calls_->getQueueStatus(handle_, bytesWaiting);
    }

    // FT_Read waits until it has every byte asked for: only those waiting are asked for, so a
    // read never blocks, as the seam promises.
    uint32_t Read(DeviceHandle handle, uint8_t* buffer, uint32_t count, uint32_t* got) override {
        *got = 0;
        if (!Ours(handle))
            return kInvalidHandle;
        uint32_t waiting = 0;
        if (const uint32_t rc = calls_->getQueueStatus(handle_, &waiting); rc != kOk)
            return rc;
        const uint32_t take = std::min(count, waiting);
        if (take == 0)
            return kOk;
        const uint32_t rc = calls_->read(handle_, buffer, take, got);
        *got = std::min(*got, take);
        return rc;
    }

    uint32_t Close(DeviceHandle handle) override {
        if (!Ours(handle))
            return kInvalidHandle;
        const uint32_t rc = calls_->close(handle_);
        handle_ = nullptr;
        return rc;
    }

  private:
    static constexpr DeviceHandle kHandle = 0xD2; // the one handle this backend hands out
    static constexpr uint32_t kReadTimeoutMs = 250;
    static constexpr uint32_t kWriteGraceMs = 1000;
    static constexpr uint64_t kLineBaud = 9600; // the chip's rate after open, which we keep

    bool Ours(DeviceHandle handle) const { return handle == kHandle && handle_ != nullptr; }

    OpenOutcome OpenOnce(const char* name, uint32_t openBy) {
        if (handle_ != nullptr) // one dongle at a time, as the link layer uses it
            return OpenOutcome::Failed(kDeviceNotOpened, OpenCause::kInUse);
        if (!name || (openBy != kOpenByDescription && openBy != kOpenBySerialNumber))
            return OpenOutcome::Failed(kInvalidParameter, OpenCause::kOther);
        std::string error;
        const D2xxCalls* ft = Calls(&error);
        if (ft == nullptr)
            return OpenOutcome::Failed(kDeviceNotFound, OpenCause::kNoUsb, {}, error);
        calls_ = ft;
        std::vector<Listed> listed;
        if (!ListDevices(*ft, &listed, &error))
            return OpenOutcome::Failed(kIoError, OpenCause::kOther, {}, error);
        std::vector<UsbDongle> infos;
        for (const Listed& d : listed)
            infos.push_back(d.info);
        const DongleChoice choice = CurrentDongleChoice();
        std::vector<size_t> order =
            OpenCandidates(infos, choice, name, openBy == kOpenByDescription);
        // The dongle this process has used so far, while it is attached, is the only one it
        // takes: between two calls of a run another program could open another one.
        if (!heldPort_.empty()) {
            const auto at = std::find_if(infos.begin(), infos.end(),
                                         [&](const UsbDongle& d) { return d.port == heldPort_; });
            if (at != infos.end()) {
                const size_t index = static_cast<size_t>(at - infos.begin());
                if (std::find(order.begin(), order.end(), index) != order.end())
                    order = {index};
            }
        }
        std::vector<Attempt> attempts;
        d2xx::Handle opened = nullptr;
        for (const size_t i : order) {
            attempts.push_back(Try(*ft, listed[i], &opened));
            attempts.back().index = i;
            // Held by another program: with nothing chosen the next one may do.
            if (attempts.back().result != Attempt::kBusy)
                break;
        }
        OpenOutcome outcome = ExplainOpen(infos, choice, attempts);
        if (outcome.status != kOk) {
            if (opened != nullptr)
                ft->close(opened);
            return outcome;
        }
        // Never the driver's default of waiting for ever: a write to a dongle that stopped
        // listening ends (the read timeout matters little, as a read asks only for what waits).
        if (const d2xx::Status rc = ft->setTimeouts(opened, kReadTimeoutMs, kWriteGraceMs);
            rc != d2xx::kFtOk) {
            ft->close(opened);
            return OpenOutcome::Failed(kIoError, OpenCause::kOther, {},
                                       "FT_SetTimeouts answered status " + std::to_string(rc));
        }
        writeTimeoutMs_ = kWriteGraceMs;
        handle_ = opened;
        const UsbDongle& d = infos[attempts.back().index];
        heldPort_ = d.port;
        {
            std::lock_guard<std::mutex> lock(g_openedMutex);
            g_opened = {d.serial, d.port};
        }
        outcome.handle = kHandle;
        return outcome;
    }

    // Opens the one device `d`: by its location when it has one, so that of two dongles with
    // the same serial the one chosen is the one opened.
    static Attempt Try(const D2xxCalls& ft, const Listed& d, d2xx::Handle* opened) {
        if (d.info.state == DongleState::Busy)
            return {Attempt::kBusy, 0, {}};
        std::string serial = d.info.serial;
        const d2xx::Status rc =
            d.locId != 0 ? ft.openEx(reinterpret_cast<void*>(static_cast<uintptr_t>(d.locId)),
                                     d2xx::kFtOpenByLocation, opened)
                         : ft.openEx(serial.data(), d2xx::kFtOpenBySerialNumber, opened);
        if (rc == d2xx::kFtOk)
            return {Attempt::kOpened, 0, {}};
        *opened = nullptr;
        // Another program has it open: the driver cannot open it a second time.
        if (rc == d2xx::kFtDeviceNotOpened)
            return {Attempt::kBusy, 0, {}};
        return {Attempt::kFailed, 0, "FT_OpenEx answered status " + std::to_string(rc)};
    }

    const D2xxCalls* calls_ = nullptr;
    d2xx::Handle handle_ = nullptr;
    std::string heldPort_;
    uint32_t writeTimeoutMs_ = 0;                   // what FT_SetTimeouts was last given for writes
    std::optional<OpenOutcome> descriptionFailure_; // the last open, a failed one by description
};

} // namespace

bool ListUsbDongles(bool /*probe*/, std::vector<UsbDongle>* dongles, std::string* error,
                    std::vector<std::string>* notes) {
    dongles->clear();
    if (notes != nullptr)
        notes->clear();
    const D2xxCalls* ft = Calls(error);
    if (ft == nullptr)
        return false;
    std::vector<Listed> listed;
    if (!ListDevices(*ft, &listed, error))
        return false;
    for (Listed& d : listed) {
        dongles->push_back(std::move(d.info));
        if (notes != nullptr)
            notes->emplace_back();
    }
    return true;
}

OpenedDevice LastOpenedDevice() {
    std::lock_guard<std::mutex> lock(g_openedMutex);
    return g_opened;
}

std::unique_ptr<Driver> MakeUsbDriver() {
    return std::make_unique<D2xxDriver>();
}

} // namespace orvel::platform
