// The station's batch through the gang's parent (runs/gang): a quillmark-cli child per slot with
// a unit, each told its dongle, unit, batch, station and operator, read without blocking the
// window; Abort stops each as Ctrl-C does, so every run ends through its own path with its record.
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
    // A window closed mid-batch still lets each run end with its record.
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Starts a child per slot, a gang of their own; a slot whose child cannot start ends at once.
    void Start(const BatchSetup& setup, const std::vector<Slot>& slots, StationModel& model,
               const std::string& time);
    // Hands what the children said and their ends to `model`, waiting up to `milliseconds`;
    // false once every child ended and said all. `time` stamps the results.
    bool Poll(StationModel& model, int milliseconds, const std::string& time);
    void Abort();
    bool Active() const;

  private:
    struct Batch;
    std::unique_ptr<Batch> batch_;
};

} // namespace quill::station
