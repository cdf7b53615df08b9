#include "usbbench/FtdiChip.h"

#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

namespace quill::usbbench {
namespace {

constexpr int kPacketSize = 64;
constexpr uint8_t kModemStatus[2] = {0x01, 0x60}; // CTS and DSR up, transmitter empty
constexpr uint8_t kEndpointIn = 0x81;
constexpr uint8_t kEndpointOut = 0x02;
constexpr int kWriteChunk = 4096; // libftdi's default write chunk
// An idle reap waits at most this long for the next completion before it answers "nothing yet":
// the emulated node is a plain file that poll() always calls ready, so without the wait the
// client's event loop would spin.
constexpr auto kIdleHold = std::chrono::milliseconds(5);

// Vendor requests of the FTDI serial engine.
enum : uint8_t {
    kReset = 0x00,
    kModemCtrl = 0x01,
    kSetFlowCtrl = 0x02,
    kSetBaudRate = 0x03,
    kSetData = 0x04,
    kPollModemStatus = 0x05,
    kSetLatency = 0x09,
    kGetLatency = 0x0A,
    kReadEeprom = 0x90,
};
// Values of the reset request: the whole port, the FIFO towards the host, the one from it.
enum : uint16_t { kResetPort = 0, kFlushFromHost = 1, kFlushToHost = 2 };

usbdevfs_urb* Urb(UMockdevIoctlData* data) {
    return reinterpret_cast<usbdevfs_urb*>(data->data);
}

// The URB's buffer, resolved into our address space by the submit.
UMockdevIoctlData* Buffer(UMockdevIoctlData* urb) {
    return umockdev_ioctl_data_resolve(urb, offsetof(usbdevfs_urb, buffer),
                                       static_cast<gsize>(Urb(urb)->buffer_length), nullptr);
}

} // namespace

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

// The host's write, complete, goes to the dongle.
void FtdiChip::CarryOut() {
    if (out_.empty())
        return;
    uint32_t written = 0;
    bench_.dongle.Write(dongle_, out_.data(), static_cast<uint32_t>(out_.size()), &written);
    out_.clear();
}

FtdiChip::Clock::time_point FtdiChip::Progress(Clock::time_point now) {
    auto next = Clock::time_point::max();
    if (reads_.empty())
        return next;
    // What the dongle has finished saying moves into the chip.
    const bool onTheBus = options_.realTime && now < bench_.dongle.ReadyAt();
    if (!onTheBus) {
        uint32_t waiting = 0;
        bench_.dongle.GetQueueStatus(dongle_, &waiting);
        if (waiting > 0) {
            std::vector<uint8_t> chunk(waiting);
            uint32_t got = 0;
            bench_.dongle.Read(dongle_, chunk.data(), waiting, &got);
            rx_.insert(rx_.end(), chunk.begin(), chunk.begin() + got);
        }
    } else {
        next = bench_.dongle.ReadyAt();
    }
    // Data goes out at once; an empty read ends with the status packet when the latency timer
    // runs out.
    while (!reads_.empty() && (!rx_.empty() || reads_.front().latencyDue <= now)) {
        FillIn(reads_.front().urb);
        reads_.erase(reads_.begin());
    }
    if (!reads_.empty())
        next = std::min(next, reads_.front().latencyDue);
    return next;
}

// Packs waiting bytes into packets of at most 64 bytes, each led by the modem status.
void FtdiChip::FillIn(UMockdevIoctlData* urb) {
    UMockdevIoctlData* buffer = Buffer(urb);
    const int room = Urb(urb)->buffer_length;
    int at = 0;
    bool any = false;
    do {
        const int take =
            std::min<int>({kPacketSize - 2, room - at - 2, static_cast<int>(rx_.size())});
        uint8_t* packet = buffer->data + at;
        packet[0] = kModemStatus[0];
        packet[1] = kModemStatus[1];
        std::copy_n(rx_.begin(), take, packet + 2);
        rx_.erase(rx_.begin(), rx_.begin() + take);
        at += 2 + take;
        any = any || take > 0;
        ++inPackets_;
    } while (!rx_.empty() && room - at > 2);
    if (!any)
        ++emptyReads_;
    g_object_unref(buffer);
    Finish(urb, 0, at);
}

int FtdiChip::StringDescriptor(uint8_t index, uint8_t* data, int room) const {
    std::string text;
    switch (index) {
    case 0: {
        const uint8_t languages[4] = {4, 3, 0x09, 0x04};
        const int n = std::min(room, 4);
        std::copy_n(languages, n, data);
        return n;
    }
    case 1:
        text = options_.manufacturer;
        break;
    case 2:
        text = options_.description;
        break;
    case 3:
        text = options_.serial;
        break;
    default:
        return -EPIPE;
    }
    std::vector<uint8_t> d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(static_cast<uint8_t>(c));
        d.push_back(0);
    }
    const int n = std::min<int>(room, static_cast<int>(d.size()));
    std::copy_n(d.begin(), n, data);
    return n;
}

// Answers a control transfer; the number of data bytes, or a negative errno (a stall).
int FtdiChip::Control(uint8_t* setup, uint8_t* data, int room) {
    const uint8_t type = setup[0];
    const uint8_t request = setup[1];
    const uint16_t value = static_cast<uint16_t>(setup[2] | setup[3] << 8);
    const int length = std::min<int>(room, setup[6] | setup[7] << 8);
    if (type == 0x80 && request == 0x06) { // GET_DESCRIPTOR
        if (value >> 8 == 3)
            return StringDescriptor(static_cast<uint8_t>(value & 0xFF), data, length);
        const std::vector<uint8_t> all = Descriptors();
        if (value >> 8 == 1) {
            const int n = std::min(length, 18);
            std::copy_n(all.begin(), n, data);
            return n;
        }
        if (value >> 8 == 2) {
            const int n = std::min<int>(length, static_cast<int>(all.size()) - 18);
            std::copy_n(all.begin() + 18, n, data);
            return n;
        }
        return -EPIPE;
    }
    if (type == 0x40) { // vendor, host to device
        switch (request) {
        case kReset:
            if (value == kResetPort || value == kFlushToHost) {
                rx_.clear();
                bench_.dongle.Purge(dongle_, orvel::platform::kPurgeRx);
            }
            // Bytes from the host are carried at once: a TX flush finds nothing left to drop,
            // but it is counted, so a purge that forgets it shows.
            if (value == kFlushToHost)
                ++rxResets_;
            else if (value == kFlushFromHost)
                ++txResets_;
            return 0;
        case kSetLatency:
            latency_ = static_cast<uint8_t>(value & 0xFF);
            bench_.dongle.SetLatencyTimer(dongle_, latency_);
            return 0;
        case kModemCtrl:
        case kSetFlowCtrl:
        case kSetBaudRate:
        case kSetData:
            return 0;
        default:
            return -EPIPE;
        }
    }
    if (type == 0xC0) { // vendor, device to host
        switch (request) {
        case kPollModemStatus:
            std::copy_n(kModemStatus, std::min(length, 2), data);
            return std::min(length, 2);
        case kGetLatency:
            if (length >= 1)
                data[0] = latency_;
            return std::min(length, 1);
        case kReadEeprom:
            std::fill_n(data, length, 0xFF); // a blank EEPROM
            return length;
        default:
            return -EPIPE;
        }
    }
    return -EPIPE;
}

// The device descriptor and the whole configuration: one interface, bulk IN 0x81 and bulk
// OUT 0x02, 64-byte packets, as an FT232R reports them.
std::vector<uint8_t> FtdiChip::Descriptors() {
    return {
        // device: USB 2.0, vendor 0403, product 6001, bcdDevice 6.00 (FT232R), strings 1-3
        18,
        1,
        0x00,
        0x02,
        0,
        0,
        0,
        8,
        0x03,
        0x04,
        0x01,
        0x60,
        0x00,
        0x06,
        1,
        2,
        3,
        1,
        // configuration: total 32 bytes, one interface, bus powered, 90 mA
        9,
        2,
        32,
        0,
        1,
        1,
        0,
        0x80,
        45,
        // interface 0: two endpoints, vendor class
        9,
        4,
        0,
        0,
        2,
        0xFF,
        0xFF,
        0xFF,
        2,
        // endpoints
        7,
        5,
        kEndpointIn,
        2,
        64,
        0,
        0,
        7,
        5,
        kEndpointOut,
        2,
        64,
        0,
        0,
    };
}

} // namespace quill::usbbench
