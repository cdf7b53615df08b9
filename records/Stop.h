// What ends a wait on the line's server early: a flag another thread sets (the window's
// forwarder on closing) or a check the caller answers (the command line's Ctrl-C).
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>

namespace quill::records {

// A stop is seen within this long even when nothing else wakes the wait.
inline constexpr int kStopCheckMs = 50;

// The clock every wait's deadline is on, in milliseconds.
inline long long MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

class Stop {
  public:
    Stop() = default;
    Stop(std::nullptr_t) {}
    Stop(const std::atomic<bool>* flag) : flag_(flag) {}
    Stop(bool (*check)()) : check_(check) {}

    bool Requested() const {
        return (flag_ != nullptr && flag_->load()) || (check_ != nullptr && check_());
    }

  private:
    const std::atomic<bool>* flag_ = nullptr;
    bool (*check_)() = nullptr;
};

} // namespace quill::records
