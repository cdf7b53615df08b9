// The fields of a child's events the tiles show; anything of the wrong type is left out.
#include "station/ChildEvents.h"

#include <nlohmann/json.hpp>

namespace quill::station {
namespace {

using Json = nlohmann::ordered_json;

std::string Text(const Json& object, const char* key) {
    // A missing key and a value of another type both give the empty string, so the caller cannot
    // tell either from an empty field.
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t Number(const Json& object, const char* key, int64_t otherwise) {
    const auto it = object.find(key);
    // A fraction such as 41.5 is no integer to the library and gives the fallback instead of being
    // cut to 41.
    return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : otherwise;
}

int Small(const Json& object, const char* key, int otherwise) {
    // Clamped while still 64 bits wide: 5000000000 becomes 1048576, where narrowing first would
    // have turned it into some other number.
    return static_cast<int>(std::clamp<int64_t>(Number(object, key, otherwise), -1, 1 << 20));
}

} // namespace

bool ApplyEventLine(StationModel& model, const std::string& port, const std::string& line,
                    const std::string& time) {
    // With exceptions off, a line that is no JSON parses to a discarded value, which is no object,
    // so ApplyEvent passes it over.
    return ApplyEvent(model, port, Json::parse(line, nullptr, false), time);
}

bool ApplyEvent(StationModel& model, const std::string& port, const Json& e,
                const std::string& time) {
    if (!e.is_object()) {
        return false;
    }
    const std::string event = Text(e, "event");
    if (event == "start") {
        model.Attempt(port, Small(e, "attempt", 1));
    } else if (event == "phase") {
        model.Phase(port, Text(e, "phase"));
    } else if (event == "progress") {
        model.Progress(port, Small(e, "page", 0), Small(e, "pages", 0), Small(e, "percent", -1),
                       Number(e, "seconds_left", -1));
    } else if (event == "result") {
        static const Json kNone = Json::object();
        const auto r = e.find("record");
        const Json& record = r != e.end() && r->is_object() ? *r : kNone;
        const auto last = record.find("last_attempt");
        // Only an explicit false keeps the tile running; a result without a usable flag counts as
        // the last, so it still finishes the run.
        const bool lastAttempt = last == record.end() || !last->is_boolean() || last->get<bool>();
        model.Result(port, Small(e, "exit_code", 1), Text(e, "result"), Text(record, "cause"),
                     Text(e, "message"), Text(record, "target_serial"), Text(record, "run_id"),
                     lastAttempt, time);
        return true;
    }
    return false;
}

} // namespace quill::station
