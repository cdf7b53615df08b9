#include "cli/Interrupt.h"

#include <csignal>
#include <initializer_list>

namespace quill::cli {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int /*signal*/) {
    g_interrupted = 1;
}

void Install(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    sigaction(signal, &action, nullptr);
}

} // namespace

void InstallInterruptHandlers() {
    // SA_RESTART keeps output writes whole; the one blocking read (the NAD question) polls.
    // SA_RESETHAND: a second Ctrl-C is not caught, for a user who does not want to wait.
    for (int signal : {SIGINT, SIGTERM}) {
        Install(signal, OnInterrupt, SA_RESTART | SA_RESETHAND);
    }
}

void RemoveInterruptHandlers() {
    for (int signal : {SIGINT, SIGTERM}) {
        Install(signal, SIG_DFL, 0);
    }
}

bool Interrupted() {
    return g_interrupted != 0;
}

void ClearInterrupted() {
    g_interrupted = 0;
}

} // namespace quill::cli
