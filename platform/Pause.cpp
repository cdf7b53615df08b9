/*
 * Waits by really sleeping, or hands the wait to an installed hook, which is kept in a
 * function-local static built on first use.
 */
#include "Pause.h"

#include <chrono>
#include <thread>
#include <utility>

namespace orvel::platform {
namespace {
PauseHook& Hook() {
    static PauseHook hook;
    return hook;
}
} // namespace

void SetPauseHook(PauseHook hook) {
    Hook() = std::move(hook);
}

void Pause(uint32_t milliseconds) {
    if (Hook()) {
        Hook()(milliseconds);
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

} // namespace orvel::platform
