// The station's command line through flash's own parser, so each option means what it means there.
#include "station/Arguments.h"

#include <algorithm>

namespace quill::station {
namespace {

bool IsRecipeName(const std::string& file) {
    return file.size() > 5 && file.compare(file.size() - 5, 5, ".toml") == 0;
}

} // namespace

bool ParseStationArguments(const std::vector<std::string>& args, cli::Options* options,
                           std::string* error, bool* help) {
    std::vector<std::string> line{"flash"};
    line.insert(line.end(), args.begin(), args.end());
    *help = false;
    if (!cli::ParseOptions(line, options, error)) {
        return false;
    }
    if (options->help) {
        *help = true;
        return true;
    }
    if (IsRecipeName(options->hexFile)) {
        // Parsed again as --recipe, so what a recipe fixes is refused beside it here too.
        const std::string file = options->hexFile;
        const auto at = std::find(line.rbegin(), line.rend(), file);
        line.erase(std::next(at).base());
        line.insert(line.begin() + 1, {"--recipe", file});
        *options = cli::Options{};
        if (!cli::ParseOptions(line, options, error)) {
            return false;
        }
    }
    // Each of these is the window's own: the scan, the batch, the tiles and their events.
    const std::pair<bool, const char*> own[] = {
        {!options->unit.empty(), "--unit (a scan gives each slot its unit)"},
        {!options->batch.empty(), "--batch (each Start is a batch)"},
        {options->dongle.has_value(), "--dongle (use --dongles)"},
        {options->json, "--json"},
        {options->quiet, "--quiet"},
    };
    for (const auto& [given, name] : own) {
        if (given) {
            *error = std::string("quillmark-station takes no ") + name;
            return false;
        }
    }
    if (options->dongles.empty()) {
        options->dongles = {"all"};
    }
    return true;
}

std::string StationHelp() {
    return "usage: quillmark-station [--record STORE] [--station NAME] [--recipe FILE | FILE]\n"
           "                         [--dongles all|S1,S2,...] [flash's other options]\n"
           "The station window: a tile per dongle, a scan per unit, F7 flashes every slot with\n"
           "a unit, Esc aborts them all. The options are quillmark-cli flash's (see its --help);\n"
           "--unit, --batch, --dongle, --json and --quiet are the window's own.\n";
}

} // namespace quill::station
