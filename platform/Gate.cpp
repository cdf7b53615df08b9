/*
 * Passes each driver call on to the backend and keeps what the link's callers ask about
 * afterwards: the last open's outcome, the count of open devices, and the abort, link fault and
 * checksum flags. A call goes to the backend first; its status then updates the flags and, with a
 * sink set, the trace. The state belongs to the process, not to the gate object, so the free
 * functions at the end reach it without the gate. Flags and the count are atomics, while the
 * outcome and the trace sink each have their own mutex. The abort and fault flags stay set until
 * their clear function is called.
 */
#include "Gate.h"

#include "Backends.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <string>

namespace orvel::platform {
namespace {

std::atomic<bool> g_abort{false};
static_assert(std::atomic<bool>::is_always_lock_free, "RequestAbort must be signal-safe");
std::atomic<int> g_openDevices{0};
std::atomic<bool> g_linkFault{false};
std::atomic<bool> g_checksumMismatch{false};

// Passes the status through unchanged so it can wrap a call in place. It only ever sets the flag:
// a later success does not hide an earlier failure.
uint32_t Noted(uint32_t status) {
    if (status != kOk)
        g_linkFault = true;
    return status;
}

std::mutex g_outcomeMutex;
OpenOutcome g_lastOutcome;

std::mutex g_traceMutex;
TraceSink g_trace;
// Mirrors whether g_trace holds a sink, so that calls with tracing off return without taking the
// mutex.
std::atomic<bool> g_tracing{false};
std::chrono::steady_clock::time_point g_traceStart;

// The caller holds g_traceMutex, which guards g_traceStart. 1027 microseconds give 0 seconds and
// 001027, so "[   0.001027] ".
std::string Stamp() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - g_traceStart)
                            .count();
    char text[32];
    std::snprintf(text, sizeof text, "[%4lld.%06lld] ", static_cast<long long>(micros / 1000000),
                  static_cast<long long>(micros % 1000000));
    return text;
}

void Trace(std::string_view what, uint32_t status) {
    if (!g_tracing)
        return;
    std::lock_guard<std::mutex> lock(g_traceMutex);
    // The sink may have been removed between the unlocked check and the lock, and calling an empty
    // std::function throws.
    if (!g_trace)
        return;
    std::string line = Stamp() + std::string(what);
    if (status != kOk)
        line += ": " + std::string(DriverStatusNameOf(status).word);
    // The sink runs with g_traceMutex held, so it must not make a driver call through the gate or
    // call SetTraceSink: either could lock the mutex again on the same thread.
    g_trace(line);
}

void TraceBytes(std::string_view direction, const uint8_t* bytes, uint32_t count) {
    if (!g_tracing || count == 0)
        return;
    std::lock_guard<std::mutex> lock(g_traceMutex);
    if (!g_trace)
        return;
    // 32 bytes a line; continuation lines keep the stamp's width so the columns line up.
    static constexpr uint32_t kPerLine = 32;
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::string stamp = Stamp();
    // 40 bytes make two lines, 32 and then 8, the second led by blanks. The width comes from the
    // stamp itself because it grows past 9999 seconds.
    for (uint32_t at = 0; at < count; at += kPerLine) {
        std::string line = at == 0 ? stamp : std::string(stamp.size(), ' ');
        line += direction;
        for (uint32_t i = at; i < count && i < at + kPerLine; ++i) {
            line.push_back(' ');
            // High half first: 0xA5 gives "A5".
            line.push_back(kDigits[bytes[i] >> 4]);
            line.push_back(kDigits[bytes[i] & 15]);
        }
        g_trace(line);
    }
}

// Forwards every call to the backend underneath, tracing and gating on the way.
class Gate final : public Driver {
  public:
    // Asked for at each call, so the gate keeps no backend pointer that could go stale.
    static Driver& Backend() { return BackendDriver(); }

    uint32_t Open(const char* name, uint32_t openBy, DeviceHandle* handle) override {
        return OpenFrom(OpenWithCause(name, openBy), handle);
    }

    OpenOutcome OpenWithCause(const char* name, uint32_t openBy) override {
        OpenOutcome outcome = Backend().OpenWithCause(name, openBy);
        // The library opens the dongle anew for every call: one that is gone shows here first.
        if (Noted(outcome.status) == kOk)
            ++g_openDevices;
        const char* by = openBy == kOpenBySerialNumber ? "serial number" : "description";
        Trace(std::string("open by ") + by + " \"" + (name ? name : "") + "\"", outcome.status);
        // Taken after Trace has let go of its own mutex, so the two are never held together.
        std::lock_guard<std::mutex> lock(g_outcomeMutex);
        g_lastOutcome = outcome;
        return outcome;
    }

    uint32_t SetLatencyTimer(DeviceHandle handle, uint8_t milliseconds) override {
        const uint32_t status = Noted(Backend().SetLatencyTimer(handle, milliseconds));
        Trace("latency " + std::to_string(milliseconds) + " ms", status);
        return status;
    }

    uint32_t Purge(DeviceHandle handle, uint32_t mask) override {
        const uint32_t status = Noted(Backend().Purge(handle, mask));
        if (status != kOk)
            Trace("purge", status);
        return status;
    }

    uint32_t Write(DeviceHandle handle, const uint8_t* bytes, uint32_t count,
                   uint32_t* written) override {
        const uint32_t status = Noted(Backend().Write(handle, bytes, count, written));
        // Shows the bytes offered, even when the write failed or took fewer.
        TraceBytes(">>", bytes, count);
        if (status != kOk)
            Trace("write", status);
        return status;
    }

    uint32_t GetQueueStatus(DeviceHandle handle, uint32_t* bytesWaiting) override {
        const uint32_t status = Noted(Backend().GetQueueStatus(handle, bytesWaiting));
        // An abort hides waiting bytes only after a successful query; a failure keeps its status.
        // Read is not gated, so bytes already counted can still be fetched.
        if (status != kOk)
            Trace("queue status", status);
        else if (g_abort)
            *bytesWaiting = 0;
        return status;
    }

    uint32_t Read(DeviceHandle handle, uint8_t* buffer, uint32_t count, uint32_t* got) override {
        const uint32_t status = Noted(Backend().Read(handle, buffer, count, got));
        // After a failure the count in got is not relied on; 0 makes TraceBytes print nothing.
        TraceBytes("<<", buffer, status == kOk ? *got : 0);
        if (status != kOk)
            Trace("read", status);
        return status;
    }

    uint32_t Close(DeviceHandle handle) override {
        // Not passed through Noted: a failed close raises no link fault, and the device stays
        // counted as open.
        const uint32_t status = Backend().Close(handle);
        if (status == kOk && g_openDevices > 0)
            --g_openDevices;
        Trace("close", status);
        return status;
    }
};

} // namespace

Driver& LinkGate() {
    static Gate gate;
    return gate;
}

void SetTraceSink(TraceSink sink) {
    std::lock_guard<std::mutex> lock(g_traceMutex);
    g_trace = std::move(sink);
    g_traceStart = std::chrono::steady_clock::now();
    // Set last, once the sink and its start time are in place.
    g_tracing = static_cast<bool>(g_trace);
}

void RequestAbort() {
    g_abort = true;
}

void ClearAbort() {
    g_abort = false;
}

bool AbortRequested() {
    return g_abort;
}

void ClearLinkFault() {
    g_linkFault = false;
    g_checksumMismatch = false;
}

bool LinkFaulted() {
    return g_linkFault;
}

void NoteChecksumMismatch() {
    g_checksumMismatch = true;
}

bool ChecksumMismatched() {
    return g_checksumMismatch;
}

OpenOutcome LastOpenOutcome() {
    std::lock_guard<std::mutex> lock(g_outcomeMutex);
    return g_lastOutcome;
}

int OpenDevices() {
    return g_openDevices;
}

} // namespace orvel::platform
