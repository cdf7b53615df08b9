// The FT232R behind the USB device side: its serial engine (bytes to the dongle, packets led by
// the modem status back), its vendor requests and its descriptors.
#include "usbbench/FtdiChip.h"

#include "usbbench/FtdiWire.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quill::usbbench {

using namespace ftdi;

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
