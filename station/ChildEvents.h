// A gang child's event line (its --json stream) as the station's model takes it.
#pragma once

#include "station/StationModel.h"

#include <string>

namespace quill::station {

// Applies one event line of the run at `port`; `time` stamps a result in the shift's list. Lines
// that are no event, and events the tiles do not show, are passed over. True for a result.
bool ApplyEvent(StationModel& model, const std::string& port, const std::string& line,
                const std::string& time);

} // namespace quill::station
