/*
 * Passes each driver call on to a wrapped driver, counts the devices still open and, given a sink,
 * turns the traffic into trace lines; a second driver answers each call with a refusal instead. A
 * forwarded call goes to the inner driver first, is then traced with the status that came back,
 * and returns that status unchanged. Only the number of waiting bytes is ever altered, once an
 * interrupt is noted. Time stamps count from the wrapper's construction.
 */
#include "cli/GateDriver.h"

#include "cli/Interrupt.h"

#include <cstdio>
#include <string>

namespace quill::cli {

using orvel::platform::DeviceHandle;

// The status is the index into the table, so the order of the names matters: 4 gives "io error",
// while 17 and above lie past the last name and give "not supported".
std::string_view DriverStatusName(uint32_t status) {
    static constexpr std::string_view kNames[] = {
        "ok",
        "invalid handle",
        "device not found",
        "device not opened",
        "io error",
        "insufficient resources",
        "invalid parameter",
        "invalid baud rate",
        "device not opened for erase",
        "device not opened for write",
        "failed to write device",
        "eeprom read failed",
        "eeprom write failed",
        "eeprom erase failed",
        "eeprom not present",
        "eeprom not programmed",
        "invalid args",
    };
    return status < std::size(kNames) ? kNames[status] : "not supported";
}

// `inner` is kept by reference and must outlive this object; an empty `trace` turns tracing off.
GateDriver::GateDriver(orvel::platform::Driver& inner, TraceSink trace)
    : inner_(inner), trace_(std::move(trace)), start_(std::chrono::steady_clock::now()) {}

std::string GateDriver::Stamp() const {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start_)
                            .count();
    char text[32];
    // 12345678 microseconds print as 12.345678; without the zero padding, 5 microseconds past a
    // second would read as .5 instead of .000005.
    std::snprintf(text, sizeof text, "[%4lld.%06lld] ", static_cast<long long>(micros / 1000000),
                  static_cast<long long>(micros % 1000000));
    return text;
}

void GateDriver::Trace(std::string_view what, uint32_t status) {
    if (!trace_) {
        return;
    }
    std::string line = Stamp() + std::string(what);
    if (status != orvel::platform::kOk) {
        line += ": " + std::string(DriverStatusName(status));
    }
    trace_(line);
}

void GateDriver::TraceBytes(std::string_view direction, const uint8_t* bytes, uint32_t count) {
    if (!trace_ || count == 0) {
        return;
    }
    // 32 bytes a line; continuation lines keep the stamp's width so the columns line up.
    static constexpr uint32_t kPerLine = 32;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::string stamp = Stamp();
    // 70 bytes give lines of 32, 32 and 6, all under the one stamp taken above.
    for (uint32_t at = 0; at < count; at += kPerLine) {
        std::string line = at == 0 ? stamp : std::string(stamp.size(), ' ');
        line += direction;
        for (uint32_t i = at; i < count && i < at + kPerLine; ++i) {
            line.push_back(' ');
            line.push_back(kDigits[bytes[i] >> 4]);
            line.push_back(kDigits[bytes[i] & 15]);
        }
        trace_(line);
    }
}

uint32_t GateDriver::Open(const char* name, uint32_t openBy, DeviceHandle* handle) {
    const uint32_t status = inner_.Open(name, openBy, handle);
    // Only a successful open counts, as only that leaves a device to be closed.
    if (status == orvel::platform::kOk) {
        ++openDevices_;
    }
    const char* by =
        openBy == orvel::platform::kOpenBySerialNumber ? "serial number" : "description";
    Trace(std::string("open by ") + by + " \"" + (name ? name : "") + "\"", status);
    return status;
}

uint32_t GateDriver::SetLatencyTimer(DeviceHandle handle, uint8_t milliseconds) {
    const uint32_t status = inner_.SetLatencyTimer(handle, milliseconds);
    Trace("latency " + std::to_string(milliseconds) + " ms", status);
    return status;
}

uint32_t GateDriver::Purge(DeviceHandle handle, uint32_t mask) {
    const uint32_t status = inner_.Purge(handle, mask);
    if (status != orvel::platform::kOk) {
        Trace("purge", status); // the library purges before every exchange: only failures
    }
    return status;
}

uint32_t GateDriver::Write(DeviceHandle handle, const uint8_t* bytes, uint32_t count,
                           uint32_t* written) {
    const uint32_t status = inner_.Write(handle, bytes, count, written);
    // Traced on failure too, so the bytes stand just before the line that names the error.
    TraceBytes(">>", bytes, count);
    if (status != orvel::platform::kOk) {
        Trace("write", status);
    }
    return status;
}

uint32_t GateDriver::GetQueueStatus(DeviceHandle handle, uint32_t* bytesWaiting) {
    const uint32_t status = inner_.GetQueueStatus(handle, bytesWaiting);
    // A driver error still reaches the caller; only a good answer is turned into an empty queue,
    // with its status left at ok.
    if (status != orvel::platform::kOk) {
        Trace("queue status", status);
    } else if (Interrupted()) {
        *bytesWaiting = 0;
    }
    return status;
}

uint32_t GateDriver::Read(DeviceHandle handle, uint8_t* buffer, uint32_t count, uint32_t* got) {
    const uint32_t status = inner_.Read(handle, buffer, count, got);
    // `got` is looked at only after a successful read; a failed one passes 0, which prints no byte
    // line.
    TraceBytes("<<", buffer, status == orvel::platform::kOk ? *got : 0);
    if (status != orvel::platform::kOk) {
        Trace("read", status);
    }
    return status;
}

uint32_t GateDriver::Close(DeviceHandle handle) {
    const uint32_t status = inner_.Close(handle);
    // A failed close leaves the device counted as open. The test against 0 keeps the count from
    // going negative if more closes than opens succeed.
    if (status == orvel::platform::kOk && openDevices_ > 0) {
        --openDevices_;
    }
    Trace("close", status);
    return status;
}

// Here and below the result is zeroed before the refusal, so a caller that looks at it anyway
// finds no handle and no bytes.
uint32_t NoDeviceDriver::Open(const char*, uint32_t, DeviceHandle* handle) {
    *handle = 0;
    return Refuse();
}

uint32_t NoDeviceDriver::Write(DeviceHandle, const uint8_t*, uint32_t, uint32_t* written) {
    *written = 0;
    return Refuse();
}

uint32_t NoDeviceDriver::GetQueueStatus(DeviceHandle, uint32_t* bytesWaiting) {
    *bytesWaiting = 0;
    return Refuse();
}

uint32_t NoDeviceDriver::Read(DeviceHandle, uint8_t*, uint32_t, uint32_t* got) {
    *got = 0;
    return Refuse();
}

} // namespace quill::cli
