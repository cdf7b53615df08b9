// Records the window's downloads when QUILL_RECORD names a store, with the fields quillmark-cli
// records, so a station's manual flashes are traceable too.
#pragma once

#include "records/Record.h"
#include "records/Stores.h"
#include "sequences/Sequences.h"

#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

class CAppData;

namespace quill {

class RunRecorder {
  public:
    // The store named by QUILL_RECORD, or empty: nothing is recorded.
    static std::string Store();

    // At the start of a download: its time, file and the file's hash.
    RunRecorder(const CAppData& data, std::string store);

    // At its end, with what the download did: result, failed step, message and import figures
    // as quillmark-cli records them. Commits the run to its store and returns one line for each
    // store that could not take it, and the line's servers it now waits for in Outbox().
    records::Delivery Finish(const SequenceResult& result);
    std::string Outbox() const;

  private:
    const CAppData& data_;
    std::string store_;
    records::RunRecord record_;
    timespec started_{};
    std::string hashedPath_;
    struct stat hashed_ {}; // the HEX file as it was hashed
};

} // namespace quill
