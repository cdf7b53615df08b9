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
    // QUILL_READ_SERIAL=1: every connect also reads the target's serial number.
    static bool ReadSerial();
    // The window's runs as the environment sets them up: QUILL_EXPECT_TARGET is the target the
    // downloads are for.
    static runs::RunSetup Setup(const CAppData& data, std::string store);

    // At the start of a download: its stamp, and the firmware file taken once; the download must
    // import ImportFile(), or refuse it with ImportRefusal() (and ImportReason() on one line) when
    // that is not empty. `store`
    // empty: nothing is recorded.
    RunRecorder(const CAppData& data, std::string store);

    const std::string& ImportFile() const { return session_.InputPath(); }
    const std::string& ImportRefusal() const { return session_.Refusal().notice; }
    const std::string& ImportReason() const { return session_.Refusal().reason; }

    // Before anything is erased: why the connected target is not the one the downloads are for
    // (the run then ends as "wrong target", for Commit), or empty.
    std::string CheckTarget(const ConnectionFacts& facts) { return session_.CheckTarget(facts); }
    records::Delivery Commit() { return session_.Commit(); }

    // At its end: commits the run to its store and returns one line for each store that could
    // not take it, and the line's servers it now waits for in Outbox().
    records::Delivery Finish(const SequenceResult& result);
    const std::string& Outbox() const { return session_.Setup().outbox; }

  private:
    runs::RunSession session_;
};

} // namespace quill
