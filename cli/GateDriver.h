// Driver decorators the tool puts between the library and the dongle through the platform seam.
#pragma once

#include "platform/Driver.h"

#include <chrono>
#include <functional>
#include <string_view>

namespace quill::cli {

// Forwards every call to the driver it wraps, with two duties:
// - once Ctrl-C was pressed it reports no bytes waiting, so the library's wait goes round once
//   more and its poll callback ends it (a fast device would otherwise finish every exchange and
//   the abort would never take);
// - with a trace sink, it writes every byte sent and received, in hex, with a time stamp.
class GateDriver : public orvel::platform::Driver {
  public:
    using TraceSink = std::function<void(std::string_view line)>;

    GateDriver(orvel::platform::Driver& inner, TraceSink trace);

    uint32_t Open(const char* name, uint32_t openBy,
                  orvel::platform::DeviceHandle* handle) override;
    uint32_t SetLatencyTimer(orvel::platform::DeviceHandle handle, uint8_t milliseconds) override;
    uint32_t Purge(orvel::platform::DeviceHandle handle, uint32_t mask) override;
    uint32_t Write(orvel::platform::DeviceHandle handle, const uint8_t* bytes, uint32_t count,
                   uint32_t* written) override;
    uint32_t GetQueueStatus(orvel::platform::DeviceHandle handle, uint32_t* bytesWaiting) override;
    uint32_t Read(orvel::platform::DeviceHandle handle, uint8_t* buffer, uint32_t count,
                  uint32_t* got) override;
    uint32_t Close(orvel::platform::DeviceHandle handle) override;

    // Devices opened and not closed again through this driver.
    int OpenDevices() const { return openDevices_; }

  private:
    void Trace(std::string_view what, uint32_t status);
    void TraceBytes(std::string_view direction, const uint8_t* bytes, uint32_t count);
    std::string Stamp() const;

    orvel::platform::Driver& inner_;
    TraceSink trace_;
    std::chrono::steady_clock::time_point start_;
    int openDevices_ = 0;
};

// Refuses every call: for the commands that must not reach any device.
class NoDeviceDriver : public orvel::platform::Driver {
  public:
    uint32_t Open(const char*, uint32_t, orvel::platform::DeviceHandle* handle) override;
    uint32_t SetLatencyTimer(orvel::platform::DeviceHandle, uint8_t) override { return Refuse(); }
    uint32_t Purge(orvel::platform::DeviceHandle, uint32_t) override { return Refuse(); }
    uint32_t Write(orvel::platform::DeviceHandle, const uint8_t*, uint32_t,
                   uint32_t* written) override;
    uint32_t GetQueueStatus(orvel::platform::DeviceHandle, uint32_t* bytesWaiting) override;
    uint32_t Read(orvel::platform::DeviceHandle, uint8_t*, uint32_t, uint32_t* got) override;
    uint32_t Close(orvel::platform::DeviceHandle) override { return Refuse(); }

    int Attempts() const { return attempts_; }

  private:
    uint32_t Refuse() {
        ++attempts_;
        return orvel::platform::kDeviceNotFound;
    }
    int attempts_ = 0;
};

// The driver's status code as a short word for the trace.
std::string_view DriverStatusName(uint32_t status);

} // namespace quill::cli
