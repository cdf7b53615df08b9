// A gang's end as the terminal shows it: the summary table and event made of the children's
// states (runs/gang). Shared by the gang's units only.
#pragma once

#include "cli/Events.h"
#include "cli/Gang.h"

#include <string>
#include <vector>

namespace quill::cli {

class Console;

namespace gang {

using runs::GangChild;

// The dongle as people read it: its serial, or what --dongles named when it is not attached.
std::string Name(const GangMember& m);

// The summary for people: a table of serial, port, result, exit code and duration, after the
// failures' error lines when `rowsShown` kept them back, and for a dongle killed before its run
// ended a line on standard error that it has no record. The table goes to the output for people,
// or to standard error when standard output is gone.
void Summary(const std::vector<GangChild>& children, bool rowsShown, Console& out);

// The summary event: the gang's exit code, each dongle's result and the devices "all" skipped.
Json SummaryEvent(const std::vector<GangChild>& children, int code,
                  const std::vector<orvel::platform::UsbDongle>& skipped);

// How an ended child's run went for people: its result word, or the signal that killed it.
std::string EndText(const GangChild& child);

} // namespace gang
} // namespace quill::cli
