#include "base/Stops.h"

#include <atomic>
#include <csignal>
#include <pthread.h>

namespace quill::base {
namespace {

static_assert(sizeof(sigset_t) <= sizeof(HeldStops::mask));

std::atomic<StopCallback> g_onStop{nullptr};

extern "C" void OnStopSignal(int /*signal*/) {
    if (StopCallback call = g_onStop.load())
        call();
}

// A closed terminal or SSH session (SIGHUP) and Ctrl-\ (SIGQUIT) stop a run like Ctrl-C.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void Install(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal, &action, nullptr);
}

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals)
        sigaddset(&set, signal);
    return set;
}

} // namespace

void InstallStopHandlers(StopCallback onStop, bool quitEndsAtOnce) {
    g_onStop = onStop;
    // SA_RESTART keeps output writes whole; the one blocking read (the NAD question) polls.
    for (int signal : kStopSignals) {
        // A closed terminal sends SIGHUP twice (the kernel and the shell), and a Ctrl-C may reach
        // a process from its parent as well as from the terminal: a repeated signal must not
        // kill the run between its abort and its record. Only a second Ctrl-\ ends it at once,
        // for a user who chooses not to wait.
        const bool once = quitEndsAtOnce && signal == SIGQUIT;
        Install(signal, OnStopSignal, SA_RESTART | (once ? SA_RESETHAND : 0));
    }
    // A reader that went away (`| head`) must not kill a download or a gang: writes fail with
    // EPIPE instead.
    Install(SIGPIPE, SIG_IGN, 0);
    // A signal held back until now (a gang's child is started with them blocked) arrives here.
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void RemoveStopHandlers() {
    for (int signal : kStopSignals)
        Install(signal, SIG_DFL, 0);
    Install(SIGPIPE, SIG_DFL, 0);
}

void StopNow() {
    std::raise(SIGINT);
}

void HoldStops(HeldStops* previous) {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, reinterpret_cast<sigset_t*>(previous->mask));
}

void ReleaseStops(const HeldStops& previous) {
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<const sigset_t*>(previous.mask), nullptr);
}

} // namespace quill::base
