// Ctrl-C (SIGINT), SIGTERM, SIGHUP and SIGQUIT: an async-signal-safe flag that the poll path turns
// into an abort. SIGPIPE is ignored.
#pragma once

namespace quill::cli {

// Installs the handlers; a second signal of the same kind ends the process at once.
void InstallInterruptHandlers();
// For a process that supervises others: every signal is counted, none ends it.
void InstallCountingInterruptHandlers();
// Signals received since the start (or the last ClearInterrupted).
int InterruptCount();
// Puts the default handlers back.
void RemoveInterruptHandlers();
bool Interrupted();
// For tests and for a fresh run in the same process.
void ClearInterrupted();

} // namespace quill::cli
