// The station's batch as processes: a quillmark-cli child per slot with a unit, each told its
// dongle, unit, batch, station and operator, read without blocking the window; Abort passes a
// Ctrl-C to each, which ends its run through its own path with its record.
#pragma once

#include "cli/Cli.h"
#include "station/StationModel.h"

#include <memory>
#include <string>
#include <vector>

namespace quill::station {

struct BatchSetup {
    std::string cli;      // the quillmark-cli program to start
    cli::Options options; // the station's options, as flash takes them
    std::string batch;
    std::string operatorName; // empty: none
};

// The arguments of the child for `slot`: the options without --dongles, with --dongle at its
// port, --unit when scanned, the batch and the operator; --json --quiet for the events.
std::vector<std::string> ChildArguments(const BatchSetup& setup, const Slot& slot);

class Runner {
  public:
    Runner();
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Starts a child per slot; a slot whose child cannot start ends at once with `why`.
    void Start(const BatchSetup& setup, const std::vector<Slot>& slots, StationModel& model,
               const std::string& time);
    // Reads what the children said and takes their ends, waiting up to `milliseconds`; false
    // once every child ended and said all.
    bool Poll(StationModel& model, int milliseconds, const std::string& time);
    void Abort();
    bool Active() const;

  private:
    struct Children;
    std::unique_ptr<Children> children_;
};

} // namespace quill::station
