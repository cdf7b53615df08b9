// The window's side of a recorded download: when QUILL_RECORD names a store, the download is a run
// of the same session quillmark-cli uses, so the two record the same fields the same way.
#pragma once

#include "records/Stores.h"
#include "runs/RunSession.h"

#include <string>

class CAppData;

namespace quill {

class RunRecorder {
  public:
    // The store named by QUILL_RECORD, or empty: nothing is recorded.
    static std::string Store();

    // At the start of a download: its stamp, and the firmware file taken once; the download must
    // import ImportFile(), or refuse it with ImportRefusal() when that is not empty. `store`
    // empty: nothing is recorded.
    RunRecorder(const CAppData& data, std::string store);

    const std::string& ImportFile() const { return session_.InputPath(); }
    const std::string& ImportRefusal() const { return session_.TakenInput().Refusal(); }

    // At its end: commits the run to its store and returns one line for each store that could
    // not take it, and the line's servers it now waits for in Outbox().
    records::Delivery Finish(const SequenceResult& result);
    const std::string& Outbox() const { return session_.Setup().outbox; }

  private:
    runs::RunSession session_;
};

} // namespace quill
