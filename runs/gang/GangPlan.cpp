// Who is in a gang and what each child is told: pure choices, tested without processes.
#include "records/Record.h"
#include "runs/Outcome.h"
#include "runs/gang/Gang.h"

#include "base/OwnPlace.h"

#include <algorithm>
#include <cctype>

namespace quill::runs {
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
                members->push_back({d.port, d.serial, d.port, {}});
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
            GangMember m{name, port ? std::string() : name, port ? name : std::string(), {}};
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

std::vector<std::string> FlashArguments(const GangFlash& flash, const GangMember& member) {
    std::vector<std::string> args{"flash", "--quiet", "--json"};
    const auto valued = [&](const char* name, const std::string& value) {
        if (!value.empty()) {
            args.emplace_back(name);
            args.push_back(value);
        }
    };
    valued("--settings", flash.settings);
    valued("--dongle", member.choice);
    if (flash.readSerial) {
        args.emplace_back("--read-serial");
    }
    valued("--expect-target", flash.expectTarget);
    for (const std::string& store : flash.records) {
        valued("--record", store);
    }
    valued("--outbox", flash.outbox);
    valued("--station", flash.station);
    for (const auto& [key, value] : flash.meta) {
        valued("--meta", key + "=" + value);
    }
    valued("--unit", member.unit);
    valued("--batch", flash.batch);
    valued("--recipe", flash.recipe);
    args.insert(args.end(), flash.options.begin(), flash.options.end());
    if (!flash.file.empty()) {
        args.emplace_back("--");
        args.push_back(flash.file);
    }
    return args;
}

std::string NewGangBatch() {
    return records::NewRunId();
}

std::string CliBeside(const std::string& own) {
    size_t folder = own.size();
    while (folder > 0 && !base::IsSeparator(own[folder - 1])) {
        --folder;
    }
    std::string ending;
    if (own.size() >= 4) {
        ending = own.substr(own.size() - 4);
        std::transform(ending.begin(), ending.end(), ending.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return own.substr(0, folder) + std::string(kCliName) + (ending == ".exe" ? ".exe" : "");
}

} // namespace quill::runs
