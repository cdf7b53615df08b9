// quillmark-station's command line: flash's, with the scan, the batch and the tiles the window's
// own.
#pragma once

#include "cli/Cli.h"

#include <string>
#include <vector>

namespace quill::station {

// FILE or --recipe FILE (a FILE ending in .toml is a recipe, with every check --recipe has), the
// record, station, dongle and connect options; --dongles defaults to all. False with `error`.
bool ParseStationArguments(const std::vector<std::string>& args, cli::Options* options,
                           std::string* error, bool* help);
std::string StationHelp();

} // namespace quill::station
