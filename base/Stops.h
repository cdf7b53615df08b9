// Requests to stop from outside: Ctrl-C, and on POSIX SIGTERM, SIGHUP (a closed terminal) and
// SIGQUIT (Ctrl-\), on Windows Ctrl-Break and the console's close, each handed to one callback.
// A closed output (SIGPIPE) never ends the program: its writes fail instead.
#pragma once

namespace quill::base {

// Called for every stop, on POSIX inside a signal handler: it may only touch lock-free atomics.
using StopCallback = void (*)();

// Installs `onStop` for every kind of stop; with `quitEndsAtOnce` a second Ctrl-\ (POSIX) ends the
// process at once. The stops held back (HoldStops) arrive now.
void InstallStopHandlers(StopCallback onStop, bool quitEndsAtOnce);
// Puts the system's own handling back.
void RemoveStopHandlers();
// A Ctrl-C delivered now, on this thread, to the handler installed (raise(SIGINT) on POSIX): a
// test's strike at an exact moment, which a console event on a thread of its own is not.
void StopNow();

// Stops held back by this thread across the start of a child, so that one passed on before the
// child's handlers are in place waits for them.
struct HeldStops {
    alignas(8) unsigned char mask[128];
};
void HoldStops(HeldStops* previous);
void ReleaseStops(const HeldStops& previous);

} // namespace quill::base
