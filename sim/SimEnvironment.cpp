#include "SimBench.h"

#include <cstdio>
#include <cstdlib>

namespace orvel::sim {
namespace {

constexpr uint8_t kSidRoutine = 0x31;
constexpr uint8_t kSidWrite = 0x34;
constexpr uint8_t kSidData = 0x36;
constexpr uint8_t kRoutineErase = 0x00;
constexpr uint32_t kCommandsPerPage = kSimPageSize / 4;

// Byte offsets in a write of master request commands.
constexpr uint32_t kRoutineAt = 6; // a routine request's kind (erase or verify)
constexpr uint32_t kPageAt = 5;    // a write request's page

} // namespace

FaultHook RefuseAt(std::string_view step) {
    using Match = std::function<bool(const Exchange&)>;
    Match match;
    Fault fault = Fault::Garble; // the frames are lost on the bus, so the verify fails
    if (step == "erase") {
        fault = Fault::WrongAck; // the dongle refuses the request
        match = [](const Exchange& e) {
            return e.sid == kSidRoutine && e.length > kRoutineAt &&
                   e.bytes[kRoutineAt] == kRoutineErase;
        };
    } else if (step == "program") {
        match = [](const Exchange& e) { return e.sid == kSidData; };
    } else if (step == "checksum") {
        // Page 0 first goes out short of its checksum word; the full page 0 is the word's write.
        auto lastWritePage = std::make_shared<int>(-1);
        match = [lastWritePage](const Exchange& e) {
            if (e.sid == kSidWrite && e.length > kPageAt) {
                *lastWritePage = e.bytes[kPageAt];
            }
            return e.sid == kSidData && *lastWritePage == 0 && e.frames == kCommandsPerPage;
        };
    } else {
        return {};
    }
    auto done = std::make_shared<bool>(false);
    return [match, fault, done](const Exchange& e) {
        if (*done || e.kind != ExchangeKind::MasterRequest || !match(e)) {
            return Fault::None;
        }
        *done = true;
        return fault;
    };
}

bool ParseSimSerial(std::string_view text, std::optional<uint32_t>* serial) {
    if (text == "none") {
        serial->reset();
        return true;
    }
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty() || text.size() > 8)
        return false;
    uint32_t value = 0;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0)
            return false;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    *serial = value;
    return true;
}

std::unique_ptr<SimBench> MakeBenchFromEnvironment() {
    char variant = '0';
    if (const char* v = std::getenv("ORVEL_SIM_VARIANT"); v && *v)
        variant = v[0];
    auto bench = std::make_unique<SimBench>(variant);
    bench->dongle.recordWrites = false;
    if (const char* pace = std::getenv("ORVEL_SIM_REALTIME"); pace && *pace == '1')
        bench->dongle.realTime = true;
    if (const char* step = std::getenv("ORVEL_SIM_FAIL"); step && *step)
        bench->dongle.SetFaultHook(RefuseAt(step));
    if (const char* serial = std::getenv("ORVEL_SIM_SERIAL");
        serial && *serial && !ParseSimSerial(serial, &bench->kernel.serial)) {
        // A serial the bench cannot take would record a unit that never was: no dongle.
        std::fprintf(stderr,
                     "simulated bench: ORVEL_SIM_SERIAL='%s' is not a hex serial number or none; "
                     "the dongle stays unplugged\n",
                     serial);
        bench->dongle.Unplug();
    }
    if (const char* path = std::getenv("ORVEL_SIM_FLASH"); path && *path) {
        std::string error;
        if (!bench->kernel.PersistTo(path, &error)) {
            // A run that could not keep what it flashed must not report success: no dongle.
            std::fprintf(stderr, "simulated bench: %s; the dongle stays unplugged\n",
                         error.c_str());
            bench->dongle.Unplug();
        }
    }
    return bench;
}

} // namespace orvel::sim
