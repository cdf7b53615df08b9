// The gate every driver call of the link passes on its way to the backend, whichever backend it
// is: a byte trace any program can switch on, and the abort the program's Abort button and the
// command-line tool's Ctrl-C share.
#pragma once

#include "platform/Export.h"

#include <cstdint>
#include <functional>
#include <string_view>

namespace orvel::platform {

// With a sink, every open, every byte written and read (hex, 32 a line) and every failed call
// goes to it as one line each, stamped with the time since SetTraceSink:
//   [   0.000412] open by description "Zorva USB-Combi-Downloader"
//   [   0.001027] >> 02
//   [   0.001530] << 04
// Successful purges and queue queries are left out: the link makes them before and during every
// exchange. nullptr switches the trace off.
using TraceSink = std::function<void(std::string_view line)>;
ORVEL_PLATFORM_API void SetTraceSink(TraceSink sink);

// Asks the library call under way to stop. From then on the gate reports no bytes waiting, so
// the library's wait goes round once more and asks its poll callback, which answers "stop" while
// AbortRequested() holds; a fast device would otherwise finish every exchange and the abort would
// never take. Async-signal-safe: a signal handler may call it.
ORVEL_PLATFORM_API void RequestAbort();
// The request lasts until the caller clears it: the download sequences clear it as each library
// call starts and ends, so it never outlives the call it was made for.
ORVEL_PLATFORM_API void ClearAbort();
ORVEL_PLATFORM_API bool AbortRequested();

// Whether a driver call on an open device failed (the device went away, or stopped taking
// bytes) since ClearLinkFault: a failed exchange then lies with the dongle or its cable, not
// with a target that stopped answering.
ORVEL_PLATFORM_API void ClearLinkFault();
ORVEL_PLATFORM_API bool LinkFaulted();
// Whether, since ClearLinkFault, the target answered every request of a page but the checksum it
// computed over the page differs from the image's: the bytes did not arrive as sent. The library
// notes it where it compares the two; its callers read a fact, not the status text.
ORVEL_PLATFORM_API void NoteChecksumMismatch();
ORVEL_PLATFORM_API bool ChecksumMismatched();

// Devices opened through the gate and not closed again: 0 once a run left the device closed.
ORVEL_PLATFORM_API int OpenDevices();

} // namespace orvel::platform
