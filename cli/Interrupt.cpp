#include "cli/Interrupt.h"

#include "platform/Gate.h"

#include "base/Stops.h"

#include <atomic>

namespace quill::cli {
namespace {

std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free); // touched from a signal handler

void OnInterrupt() {
    if (g_interrupted.load() < 1000)
        g_interrupted.fetch_add(1);
    // The wait under way ends at once, the way the window's Abort button ends it.
    orvel::platform::RequestAbort();
}

} // namespace

// A closed terminal or SSH session (SIGHUP), Ctrl-\ (SIGQUIT) and Ctrl-Break end a run like
// Ctrl-C: the device is closed and the record written, never a page left half programmed by a
// dead process. A reader that went away (`| head`) must not kill a download or a gang: the
// console reports the failed writes once at the end.
void InstallInterruptHandlers() {
    base::InstallStopHandlers(OnInterrupt, true);
}

void InstallCountingInterruptHandlers() {
    base::InstallStopHandlers(OnInterrupt, false);
}

int InterruptCount() {
    return g_interrupted;
}

void RemoveInterruptHandlers() {
    base::RemoveStopHandlers();
}

bool Interrupted() {
    return g_interrupted != 0;
}

void ClearInterrupted() {
    g_interrupted = 0;
    orvel::platform::ClearAbort();
}

} // namespace quill::cli
