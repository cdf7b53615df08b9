// Per-unit data: the station's counter of each recipe, and the image of one unit with its
// patches written in.
#pragma once

#include "hex/Firmware.h"
#include "runs/Recipe.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quill::runs {

// The station's counters, one per recipe name, in the SQLite database at `path` (the station
// database, or a counter database of their own). Taking one is one write transaction, so the
// units of a gang, each in its own process, never get one value; a value given back (its unit
// failed) is taken again, the lowest first, before any new one.
class Counters {
  public:
    explicit Counters(std::string path) : path_(std::move(path)) {}

    // The value for the next unit: one given back, else the next one, from `start` on.
    bool Take(const std::string& recipe, uint64_t start, uint64_t* value, std::string* error);
    // `value` was taken by a unit that failed: the next unit gets it.
    bool GiveBack(const std::string& recipe, uint64_t value, std::string* error);

  private:
    std::string path_;
};

// Where the counters live: the first station database among `stores`, else
// Quillmark-counters.db beside the settings file.
std::string CounterDatabase(const std::vector<std::string>& stores,
                            const std::string& settingsFile);

// `image` (read, not refused) with each patch's bytes written in and marked, so the pages they
// touch are erased and programmed even where the file has no data.
std::unique_ptr<orvel::hex::Firmware>
PatchedImage(const orvel::hex::Firmware& image,
             const std::vector<std::pair<PatchPlace, std::string>>& bytes);

} // namespace quill::runs
