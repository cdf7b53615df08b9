// Ctrl-C (SIGINT), SIGTERM, SIGHUP and SIGQUIT: an async-signal-safe flag that the poll path turns
// into an abort. SIGPIPE is ignored: a closed output fails its writes instead.
#pragma once

namespace quill::cli {

// Installs the handlers for a run: SIGINT, SIGTERM and SIGHUP are counted however often they come,
// so the run always gets to close its device and write its record; a second SIGQUIT ends the
// process at once.
void InstallInterruptHandlers();
// For a process that supervises others: every signal is counted, none ends it.
void InstallCountingInterruptHandlers();
// Both installs take the signals a parent held back while it started this process (base/Process.h)
// once their handlers are in place.

// Signals received since the start (or the last ClearInterrupted).
int InterruptCount();
// Puts the default handlers back.
void RemoveInterruptHandlers();
bool Interrupted();
// For tests and for a fresh run in the same process.
void ClearInterrupted();

} // namespace quill::cli
