#include "cli/Interrupt.h"

#include "platform/Gate.h"

#include <csignal>
#include <initializer_list>
#include <pthread.h>

namespace quill::cli {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int /*signal*/) {
    if (g_interrupted < 1000)
        g_interrupted = g_interrupted + 1;
    // The wait under way ends at once, the way the window's Abort button ends it.
    orvel::platform::RequestAbort();
}

void Install(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal, &action, nullptr);
}

} // namespace

// A closed terminal or SSH session (SIGHUP) and Ctrl-\ (SIGQUIT) end a run like Ctrl-C: the
// device is closed and the record written, never a page left half programmed by a dead process.
constexpr int kAbortSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

sigset_t AbortSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kAbortSignals) {
        sigaddset(&set, signal);
    }
    return set;
}

// A signal held back until now (a gang's child is started with them blocked) arrives here, at
// the handler that turns it into an abort.
void TakeHeldSignals() {
    const sigset_t set = AbortSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void InstallAll(bool quitEndsAtOnce) {
    // SA_RESTART keeps output writes whole; the one blocking read (the NAD question) polls.
    for (int signal : kAbortSignals) {
        // A closed terminal sends SIGHUP twice (the kernel and the shell), and a Ctrl-C may reach
        // a process from its parent as well as from the terminal: a repeated signal must not
        // kill the run between its abort and its record. Only a second Ctrl-\ ends it at once,
        // for a user who chooses not to wait.
        const bool once = quitEndsAtOnce && signal == SIGQUIT;
        Install(signal, OnInterrupt, SA_RESTART | (once ? SA_RESETHAND : 0));
    }
    // A reader that went away (`| head`) must not kill a download or a gang: writes fail with
    // EPIPE instead, and the console reports that once at the end.
    Install(SIGPIPE, SIG_IGN, 0);
    TakeHeldSignals();
}

void InstallInterruptHandlers() {
    InstallAll(true);
}

void InstallCountingInterruptHandlers() {
    InstallAll(false);
}

void HoldInterrupts(sigset_t* previous) {
    const sigset_t set = AbortSignals();
    pthread_sigmask(SIG_BLOCK, &set, previous);
}

void ReleaseInterrupts(const sigset_t& previous) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

int InterruptCount() {
    return g_interrupted;
}

void RemoveInterruptHandlers() {
    for (int signal : kAbortSignals) {
        Install(signal, SIG_DFL, 0);
    }
    Install(SIGPIPE, SIG_DFL, 0);
}

bool Interrupted() {
    return g_interrupted != 0;
}

void ClearInterrupted() {
    g_interrupted = 0;
    orvel::platform::ClearAbort();
}

} // namespace quill::cli
