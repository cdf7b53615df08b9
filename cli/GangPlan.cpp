// What each child of a gang from the command line is told, and the devices it left out: pure
// choices, tested without processes.
#include "cli/Console.h"
#include "cli/Gang.h"
#include "cli/Options.h"

namespace quill::cli {

std::string SkippedLine(const orvel::platform::UsbDongle& d) {
    return "skipped the FTDI device at port " + Printable(d.port) + " (serial " +
           Printable(d.serial.empty() ? "unknown" : d.serial) + ", \"" + Printable(d.description) +
           "\"): not a dongle";
}

std::vector<std::string> ChildArguments(const Options& options, const std::string& choice) {
    // The parent's parsed values, written back: a value that looks like an option stays the
    // value it was for the parent.
    Options child = options;
    child.dongles.clear();
    child.dongle = choice;
    // The parent reads the child's events; what is for people it takes from them too.
    child.json = true;
    child.quiet = true;
    return ToArguments(child);
}

} // namespace quill::cli
