// Gang flashing from the terminal: the gang's parent (runs/gang) with the CLI's rows, lines,
// events and summary table as its observer.
#pragma once

#include "cli/Cli.h"
#include "runs/gang/Gang.h"

#include <string>
#include <vector>

namespace quill::cli {

using runs::GangEnd;
using runs::GangExitCode;
using runs::GangMember;
using runs::MatchGang;
using runs::ResolveGang;

// The line that names a device "all" left out.
std::string SkippedLine(const orvel::platform::UsbDongle& device);

// The child's arguments: the parent's parsed options without --dongles, with --dongle `choice`
// and --json --quiet: the parent reads its events.
std::vector<std::string> ChildArguments(const Options& options, const std::string& choice);

// Runs the gang of `options`; `self` is the tool's own executable.
int RunGang(const std::string& self, const Options& options, const Io& io);

} // namespace quill::cli
