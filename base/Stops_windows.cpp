#include "base/Stops.h"

#include "base/WideText_windows.h"

#include <atomic>
#include <cstdlib>
#include <thread>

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

// A parent of ours (base/Process.h) passes stops on through an event it gave this process.
void WatchParentsStops() {
    static const bool started = [] {
        wchar_t text[32] = {};
        const DWORD n = ::GetEnvironmentVariableW(L"QUILL_STOP_EVENT", text, 32);
        if (n == 0 || n >= 32)
            return false;
        ::SetEnvironmentVariableW(L"QUILL_STOP_EVENT", nullptr); // not for children of ours
        const HANDLE event =
            reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::wcstoull(text, nullptr, 10)));
        std::thread([event] {
            while (::WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
                if (const StopCallback call = g_onStop.load())
                    call();
            }
        }).detach();
        return true;
    }();
    (void)started;
}

} // namespace

void InstallStopHandlers(StopCallback onStop, bool /*quitEndsAtOnce*/) {
    g_onStop = onStop;
    WatchParentsStops();
    // A process started in a process group of its own ignores Ctrl-C until told otherwise.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

void StopNow() {
    OnConsoleEvent(CTRL_C_EVENT);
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
