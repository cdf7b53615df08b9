#include "usbbench/FtdiChip.h"

#include "usbbench/FtdiWire.h"

#include <linux/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace quill::usbbench {

using namespace ftdi;

FtdiChip::FtdiChip(const ChipOptions& options)
    : options_(options), bench_(options.variant), driverBound_(!options.kernelDriver.empty()) {
    bench_.kernel.serial = options.targetSerial;
    bench_.dongle.serialNumber = options.serial;
    bench_.dongle.description = options.description;
    bench_.dongle.recordWrites = false;
    if (!options.failStep.empty())
        bench_.dongle.SetFaultHook(orvel::sim::RefuseAt(options.failStep));
    if (!options.flashPath.empty()) {
        std::string error;
        if (!bench_.kernel.PersistTo(options.flashPath, &error))
            throw std::runtime_error(error);
    }
    bench_.dongle.Open(options.serial.c_str(), orvel::platform::kOpenBySerialNumber, &dongle_);
}

FtdiChip::~FtdiChip() {
    for (const InFlight& r : reads_)
        g_object_unref(r.urb);
    for (UMockdevIoctlData* u : stalled_)
        g_object_unref(u);
    for (UMockdevIoctlData* u : done_)
        g_object_unref(u);
}

void FtdiChip::Inject(const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    rx_.insert(rx_.end(), bytes.begin(), bytes.end());
}

void FtdiChip::Unplug() {
    std::lock_guard lock(mutex_);
    if (!gone_) {
        gone_ = true;
        FailAllPending(-ENODEV);
    }
}

void FtdiChip::UnplugAfterMore(uint64_t bytes) {
    std::lock_guard lock(mutex_);
    options_.unplugAfter = bytesOut_ + bytes;
}

bool FtdiChip::Gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
}

void FtdiChip::Replug() {
    std::lock_guard lock(mutex_);
    gone_ = false;
    claimed_ = false;
    claimant_ = nullptr;
    driverBound_ = !options_.kernelDriver.empty();
    latency_ = 16;
    rx_.clear();
    out_.clear();
    bench_.dongle.Purge(dongle_, orvel::platform::kPurgeRx);
}

uint8_t FtdiChip::Latency() const {
    std::lock_guard lock(mutex_);
    return latency_;
}
uint64_t FtdiChip::BytesOut() const {
    std::lock_guard lock(mutex_);
    return bytesOut_;
}
uint32_t FtdiChip::InPackets() const {
    std::lock_guard lock(mutex_);
    return inPackets_;
}
uint32_t FtdiChip::EmptyReads() const {
    std::lock_guard lock(mutex_);
    return emptyReads_;
}
bool FtdiChip::Claimed() const {
    std::lock_guard lock(mutex_);
    return claimed_;
}
uint32_t FtdiChip::Claims() const {
    std::lock_guard lock(mutex_);
    return claims_;
}
uint32_t FtdiChip::Detaches() const {
    std::lock_guard lock(mutex_);
    return detaches_;
}
bool FtdiChip::DriverBound() const {
    std::lock_guard lock(mutex_);
    return driverBound_;
}
uint32_t FtdiChip::RxResets() const {
    std::lock_guard lock(mutex_);
    return rxResets_;
}
uint32_t FtdiChip::TxResets() const {
    std::lock_guard lock(mutex_);
    return txResets_;
}

// The URB goes to the completed list with its result; the reap hands it back.
void FtdiChip::Finish(UMockdevIoctlData* urb, int status, int actual) {
    Urb(urb)->status = status;
    Urb(urb)->actual_length = actual;
    done_.push_back(urb);
}

void FtdiChip::FailAllPending(int status) {
    for (const InFlight& r : reads_)
        Finish(r.urb, status, 0);
    reads_.clear();
    for (UMockdevIoctlData* u : stalled_)
        Finish(u, status, 0);
    stalled_.clear();
}

bool FtdiChip::HandleIoctl(UMockdevIoctlClient* client) {
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const gulong request = umockdev_ioctl_client_get_request(client);
    std::unique_lock lock(mutex_);
    const auto answer = [&](long result, int error) {
        umockdev_ioctl_client_complete(client, result, error);
        return true;
    };
    if (gone_ && request != USBDEVFS_REAPURBNDELAY)
        return answer(-1, ENODEV);

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        const uint32_t caps = USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        UMockdevIoctlData* out = umockdev_ioctl_data_resolve(arg, 0, sizeof caps, nullptr);
        if (!out)
            return answer(-1, EFAULT);
        std::memcpy(out->data, &caps, sizeof caps);
        g_object_unref(out);
        return answer(0, 0);
    }
    case USBDEVFS_GETDRIVER: {
        const int error = GetDriver(arg, client);
        return error ? answer(-1, error) : answer(0, 0);
    }
    case USBDEVFS_IOCTL: {
        const int error = DriverIoctl(arg);
        return error ? answer(-1, error) : answer(0, 0);
    }
    case USBDEVFS_CLAIMINTERFACE:
        // As the kernel: a bound driver or another open of the device holds the interface.
        if (options_.busy || driverBound_ || (claimant_ && claimant_ != client))
            return answer(-1, EBUSY);
        if (claimant_ != client)
            ++claims_;
        claimant_ = client;
        claimed_ = true;
        return answer(0, 0);
    case USBDEVFS_RELEASEINTERFACE:
        if (claimant_ == client) {
            claimant_ = nullptr;
            claimed_ = false;
        }
        return answer(0, 0);
    case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData* urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!urb)
            return answer(-1, EFAULT);
        const int error = SubmitUrb(urb, client);
        g_object_unref(urb);
        return error ? answer(-1, error) : answer(0, 0);
    }
    case USBDEVFS_DISCARDURB: {
        // A transfer whose time has come is complete, as in the kernel, even if the host (late
        // after a busy spell) handles its own timeout first: that discard finds nothing.
        Progress(Clock::now());
        const auto address = *reinterpret_cast<gulong*>(arg->data);
        const auto matches = [&](UMockdevIoctlData* u) {
            return u->client_addr == address && OwnedBy(u, client);
        };
        if (auto it = std::find_if(reads_.begin(), reads_.end(),
                                   [&](const InFlight& r) { return matches(r.urb); });
            it != reads_.end()) {
            Finish(it->urb, -ENOENT, 0);
            reads_.erase(it);
            return answer(0, 0);
        }
        if (auto it = std::find_if(stalled_.begin(), stalled_.end(), matches);
            it != stalled_.end()) {
            Finish(*it, -ENOENT, 0);
            stalled_.erase(it);
            return answer(0, 0);
        }
        return answer(-1, EINVAL); // already completed
    }
    case USBDEVFS_REAPURBNDELAY: {
        auto now = Clock::now();
        auto next = Progress(now);
        // Held only while a transfer is on its way: with nothing in flight the answer is final.
        const bool inFlight = !reads_.empty() || !stalled_.empty();
        const auto mine = [&] {
            return std::find_if(done_.begin(), done_.end(),
                                [&](UMockdevIoctlData* u) { return OwnedBy(u, client); });
        };
        if (mine() == done_.end() && !gone_ && inFlight) {
            const auto until = std::min(next, now + kIdleHold);
            lock.unlock();
            std::this_thread::sleep_until(until);
            lock.lock();
            Progress(Clock::now());
        }
        const auto it = mine();
        if (it == done_.end())
            return answer(-1, gone_ ? ENODEV : EAGAIN);
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        if (!slot)
            return answer(-1, EFAULT);
        UMockdevIoctlData* urb = *it;
        done_.erase(it);
        owners_.erase(urb);
        // The client gets its URB back, with status, length and the buffer as filled here.
        umockdev_ioctl_data_set_ptr(slot, 0, urb);
        g_object_unref(urb);
        g_object_unref(slot);
        return answer(0, 0);
    }
    default:
        return answer(-1, ENOTTY);
    }
}

// Which driver holds interface 0: "usbfs" while a program has claimed it, else the kernel
// driver bound to it; ENODATA when none is.
int FtdiChip::GetDriver(UMockdevIoctlData* arg, UMockdevIoctlClient*) const {
    UMockdevIoctlData* out =
        umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
    if (!out)
        return EFAULT;
    auto* query = reinterpret_cast<usbdevfs_getdriver*>(out->data);
    std::string name;
    if (query->interface == 0 && (options_.busy || claimant_))
        name = "usbfs";
    else if (query->interface == 0 && driverBound_)
        name = options_.kernelDriver;
    if (!name.empty()) {
        std::memset(query->driver, 0, sizeof query->driver);
        std::memcpy(query->driver, name.data(), std::min(name.size(), sizeof query->driver - 1));
    }
    g_object_unref(out);
    return name.empty() ? ENODATA : 0;
}

// The kernel-driver requests passed through USBDEVFS_IOCTL: detach (DISCONNECT) and bind again
// (CONNECT).
int FtdiChip::DriverIoctl(UMockdevIoctlData* arg) {
    UMockdevIoctlData* in = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
    if (!in)
        return EFAULT;
    const usbdevfs_ioctl request = *reinterpret_cast<usbdevfs_ioctl*>(in->data);
    g_object_unref(in);
    if (request.ifno != 0)
        return EINVAL;
    if (request.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        if (!driverBound_)
            return ENODATA;
        driverBound_ = false;
        ++detaches_;
        return 0;
    }
    if (request.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        driverBound_ = !options_.kernelDriver.empty() && !claimant_;
        return 0;
    }
    return ENOTTY;
}

bool FtdiChip::OwnedBy(UMockdevIoctlData* urb, UMockdevIoctlClient* client) const {
    const auto it = owners_.find(urb);
    return it != owners_.end() && it->second == client;
}

void FtdiChip::ClientVanished(UMockdevIoctlClient* client) {
    std::lock_guard lock(mutex_);
    if (claimant_ == client) {
        claimant_ = nullptr;
        claimed_ = false;
    }
    const auto theirs = [&](UMockdevIoctlData* u) {
        if (!OwnedBy(u, client))
            return false;
        owners_.erase(u);
        g_object_unref(u);
        return true;
    };
    reads_.erase(std::remove_if(reads_.begin(), reads_.end(),
                                [&](const InFlight& r) { return theirs(r.urb); }),
                 reads_.end());
    stalled_.erase(std::remove_if(stalled_.begin(), stalled_.end(), theirs), stalled_.end());
    done_.erase(std::remove_if(done_.begin(), done_.end(), theirs), done_.end());
}

int FtdiChip::SubmitUrb(UMockdevIoctlData* arg, UMockdevIoctlClient* client) {
    const int error = SubmitOwnUrb(arg, client);
    if (error == 0)
        owners_[arg] = client;
    return error;
}

int FtdiChip::SubmitOwnUrb(UMockdevIoctlData* arg, UMockdevIoctlClient* client) {
    usbdevfs_urb* urb = Urb(arg);
    if (urb->buffer_length < 0 || urb->buffer_length > (1 << 20))
        return EINVAL;
    UMockdevIoctlData* buffer = Buffer(arg);
    if (!buffer)
        return EFAULT;
    uint8_t* bytes = buffer->data;
    const int length = urb->buffer_length;
    g_object_unref(buffer); // the URB keeps its resolved buffer

    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        if (length < 8)
            return EINVAL;
        // Another program reading the descriptors must not cut the claimant's write in two.
        if (!claimant_ || claimant_ == client)
            CarryOut();
        const int actual = Control(bytes, bytes + 8, length - 8);
        if (actual < 0)
            return -actual;
        Finish(static_cast<UMockdevIoctlData*>(g_object_ref(arg)), 0, actual);
        return 0;
    }
    if (urb->type != USBDEVFS_URB_TYPE_BULK || !claimed_ || claimant_ != client)
        return EINVAL;

    if (urb->endpoint == kEndpointOut) {
        if (options_.unplugAfter && !unplugged_ &&
            bytesOut_ + static_cast<uint64_t>(length) > options_.unplugAfter) {
            unplugged_ = true; // once: plugged in again, it stays
            gone_ = true;
            FailAllPending(-ENODEV);
            return ENODEV;
        }
        bytesOut_ += static_cast<uint64_t>(length);
        if (options_.stallWrites) {
            stalled_.push_back(static_cast<UMockdevIoctlData*>(g_object_ref(arg)));
            return 0;
        }
        // libftdi cuts a long write into chunks; the dongle sees the bytes as one message.
        out_.insert(out_.end(), bytes, bytes + length);
        if (length != kWriteChunk)
            CarryOut();
        Finish(static_cast<UMockdevIoctlData*>(g_object_ref(arg)), 0, length);
        return 0;
    }
    if (urb->endpoint == kEndpointIn) {
        if (length < 2)
            return EINVAL;
        CarryOut();
        if (options_.silentReads) {
            stalled_.push_back(static_cast<UMockdevIoctlData*>(g_object_ref(arg)));
            return 0;
        }
        reads_.push_back({static_cast<UMockdevIoctlData*>(g_object_ref(arg)),
                          Clock::now() + std::chrono::milliseconds(std::max<int>(latency_, 1))});
        return 0;
    }
    return EINVAL;
}

} // namespace quill::usbbench
