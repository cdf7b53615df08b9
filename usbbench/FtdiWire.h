// What both halves of the emulated dongle share: the FT232R's endpoints, packets and vendor
// requests, and the URB as the USB device side receives it.
#pragma once

#include <linux/usbdevice_fs.h>
#include <umockdev.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quill::usbbench::ftdi {

inline constexpr int kPacketSize = 64;
inline constexpr uint8_t kModemStatus[2] = {0x01, 0x60}; // CTS and DSR up, transmitter empty
inline constexpr uint8_t kEndpointIn = 0x81;
inline constexpr uint8_t kEndpointOut = 0x02;
inline constexpr int kWriteChunk = 4096; // libftdi's default write chunk
// An idle reap waits at most this long for the next completion before it answers "nothing yet":
// the emulated node is a plain file that poll() always calls ready, so without the wait the
// client's event loop would spin.
inline constexpr auto kIdleHold = std::chrono::milliseconds(5);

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

inline usbdevfs_urb* Urb(UMockdevIoctlData* data) {
    return reinterpret_cast<usbdevfs_urb*>(data->data);
}

// The URB's buffer, resolved into our address space by the submit.
inline UMockdevIoctlData* Buffer(UMockdevIoctlData* urb) {
    return umockdev_ioctl_data_resolve(urb, offsetof(usbdevfs_urb, buffer),
                                       static_cast<gsize>(Urb(urb)->buffer_length), nullptr);
}

} // namespace quill::usbbench::ftdi
