// Who is in a gang and what each child is told: pure choices, tested without processes.
#include "cli/Console.h"
#include "cli/Gang.h"
#include "cli/Options.h"

#include <algorithm>

namespace quill::cli {
namespace {

constexpr size_t kMaxGang = 64; // more children than this is a mistake

} // namespace

int MatchGang(const std::vector<std::string>& names,
              const std::vector<orvel::platform::UsbDongle>& attached,
              std::vector<GangMember>* members, std::vector<orvel::platform::UsbDongle>* skipped,
              std::string* error) {
    members->clear();
    skipped->clear();
    if (names.size() == 1 && names[0] == "all") {
        for (const auto& d : attached) {
            if (orvel::platform::MayBeTheDongle(d)) {
                members->push_back({d.port, d.serial, d.port});
            } else {
                skipped->push_back(d);
            }
        }
        if (members->empty()) {
            *error = "no dongle is attached";
            return kExitNoDongle;
        }
    } else {
        for (const std::string& name : names) {
            const bool port = orvel::platform::LooksLikePortPath(name);
            GangMember m{name, port ? std::string() : name, port ? name : std::string()};
            for (const auto& d : attached) {
                if ((port ? d.port : d.serial) == name) {
                    m.serial = d.serial;
                    m.port = d.port;
                    break;
                }
            }
            // Only an attached dongle has both names; the list already refused a name given twice.
            for (const GangMember& earlier : *members) {
                if (!m.port.empty() && !m.serial.empty() && earlier.port == m.port) {
                    *error = "--dongles names the dongle " + m.serial + " at port " + m.port +
                             " twice (as " + earlier.choice + " and as " + name + ")";
                    return kExitUsage;
                }
            }
            members->push_back(m);
        }
    }
    if (members->size() > kMaxGang) {
        *error = "at most " + std::to_string(kMaxGang) + " dongles flash at once";
        return kExitNoDongle;
    }
    return kExitOk;
}

int ResolveGang(const std::vector<std::string>& names, std::vector<GangMember>* members,
                std::vector<orvel::platform::UsbDongle>* skipped, std::string* error) {
    members->clear();
    skipped->clear();
    std::vector<orvel::platform::UsbDongle> attached;
    if (!orvel::platform::ListUsbDongles(false, &attached, error)) {
        return kExitNoDongle;
    }
    return MatchGang(names, attached, members, skipped, error);
}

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

int GangExitCode(const std::vector<GangEnd>& ends, bool interrupted) {
    for (const GangEnd& end : ends) {
        if (end.signal != 0 && !end.concluded) {
            return end.code;
        }
    }
    if (interrupted) {
        return kExitAborted;
    }
    int lowest = kExitOk;
    for (const GangEnd& end : ends) {
        if (end.code != kExitOk && (lowest == kExitOk || end.code < lowest)) {
            lowest = end.code;
        }
    }
    return lowest;
}

} // namespace quill::cli
