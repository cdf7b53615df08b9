// Gang flashing: one file into the targets behind several dongles at once, one child process of
// this tool per dongle (the library keeps one link per process).
#pragma once

#include "cli/Cli.h"
#include "platform/DongleChoice.h"

#include <string>
#include <vector>

namespace quill::cli {

struct GangMember {
    std::string choice; // what the child gets as --dongle
    std::string serial; // as the USB bus shows it, or the choice when it is not attached
    std::string port;
};

// The dongles `names` ("all", or serials and port paths) stand for among the `attached` devices.
// "all" is every attached device that may be the dongle; each child then gets its port path,
// which is unique even where serials are not. The other FTDI devices (an operator's USB-serial
// cable) go to `skipped`. 0, or the exit code with `error`: kExitNoDongle when "all" finds none,
// kExitUsage when two names are one attached dongle (its serial and its port path), which two
// children would fight over.
int MatchGang(const std::vector<std::string>& names,
              const std::vector<orvel::platform::UsbDongle>& attached,
              std::vector<GangMember>* members, std::vector<orvel::platform::UsbDongle>* skipped,
              std::string* error);

// MatchGang among the devices attached now; kExitNoDongle also when the bus cannot be listed.
int ResolveGang(const std::vector<std::string>& names, std::vector<GangMember>* members,
                std::vector<orvel::platform::UsbDongle>* skipped, std::string* error);

// The line that names a device "all" left out.
std::string SkippedLine(const orvel::platform::UsbDongle& device);

// The child's arguments: the parent's parsed options without --dongles, with --dongle `choice`
// and --json --quiet: the parent reads its events.
std::vector<std::string> ChildArguments(const Options& options, const std::string& choice);

// How one dongle's process ended.
struct GangEnd {
    int code = 0;           // its exit code, or 128 + the signal that ended it
    int signal = 0;         // the signal that ended it, or 0 when it exited
    bool concluded = false; // its run ended by itself: the result came (and the record went)
};

// The exit code of a gang: 128 + the signal of the first dongle whose process was killed before
// its run ended (its state is unknown and it left no record); else 130 after Ctrl-C; else 0 when
// every child succeeded, otherwise the lowest failing child's code.
int GangExitCode(const std::vector<GangEnd>& ends, bool interrupted);

// Runs the gang of `options`; `self` is the tool's own executable.
int RunGang(const std::string& self, const Options& options, const Io& io);

} // namespace quill::cli
