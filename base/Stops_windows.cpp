#include "base/Stops.h"

#include "base/WideText_windows.h"

#include <atomic>

namespace quill::base {
namespace {

std::atomic<StopCallback> g_onStop{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD event) {
    const StopCallback call = g_onStop.load();
    if (call == nullptr)
        return FALSE;
    call();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // The system ends the process when this returns: the run gets the time the system
        // allows to close its device and write its record, and ends the process itself.
        ::Sleep(4000);
    }
    return TRUE; // Ctrl-C and Ctrl-Break: the run stops itself
}

} // namespace

void InstallStopHandlers(StopCallback onStop, bool /*quitEndsAtOnce*/) {
    g_onStop = onStop;
    // A process started in a process group of its own ignores Ctrl-C until told otherwise.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void RemoveStopHandlers() {
    ::SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    g_onStop = nullptr;
}

// A console event is delivered on a thread of its own, never into the start of a child: nothing
// to hold.
void HoldStops(HeldStops* /*previous*/) {}
void ReleaseStops(const HeldStops& /*previous*/) {}

} // namespace quill::base
