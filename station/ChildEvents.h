// A gang child's event line (its --json stream) as the station's model takes it.
#pragma once

#include "station/StationModel.h"

#include <nlohmann/json.hpp>
#include <string>

namespace quill::station {

// Applies one event of the run at `port`; `time` stamps a result in the shift's list. What is no
// event, and events the tiles do not show, are passed over. True for a result.
bool ApplyEvent(StationModel& model, const std::string& port, const nlohmann::ordered_json& event,
                const std::string& time);
// The same for an event line as the child wrote it.
bool ApplyEventLine(StationModel& model, const std::string& port, const std::string& line,
                    const std::string& time);

} // namespace quill::station
