// A run's setup made in one place for every front-end: what its options chose, else what the
// environment says, else the settings.
#pragma once

#include "runs/RunSession.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

class CAppData;

namespace quill::runs {

// What a front-end's own options chose for its runs; an empty field chose nothing.
struct RunChoices {
    std::string tool;    // "quillmark-cli 1.0.0", "Quillmark 1.0.0"
    std::string command; // flash, connect, ...
    std::optional<std::string> station;
    std::vector<std::string> stores;
    std::optional<bool> readSerial;
    std::optional<std::string> expectTarget;
    std::string outbox; // empty: the one beside the settings file
    std::vector<std::pair<std::string, std::string>> meta;
    std::string unit;
    std::string batch;
};

// The environment's overrides of the settings, each for the setting of the same meaning; unset
// or empty: the setting holds.
inline constexpr const char* kRecordVariable = "QUILL_RECORD";
inline constexpr const char* kReadSerialVariable = "QUILL_READ_SERIAL"; // 1: on, else off
inline constexpr const char* kExpectTargetVariable = "QUILL_EXPECT_TARGET";

// The setup of a run: the options' choices first, then the environment, then the settings of
// `data` (station name, record store, read serial, expected target).
RunSetup MakeRunSetup(const CAppData& data, RunChoices choices);

struct Recipe;
// A recipe's run: its name and hash for the record, the firmware hash it names, its per-unit
// patches and where their counters live (beside `settingsFile` when no station database is
// among the stores).
void TakeRecipe(RunSetup& setup, const Recipe& recipe, const std::string& settingsFile);

} // namespace quill::runs
