// The guard every sequence holds for its whole length: the three files of the sequences share it.
#pragma once

#include "sequences/Sequences.h"

namespace quill {

// Marks a sequence as under way for its whole length, so no other command starts inside it
// while a library call or a question pumps events.
class DownloadSequences::RunGuard {
  public:
    explicit RunGuard(DownloadSequences& owner) : owner_(owner) {
        ++owner_.running_;
        owner_.result_ = SequenceResult{};
        owner_.result_.ran = true;
    }
    ~RunGuard() { --owner_.running_; }
    RunGuard(const RunGuard&) = delete;
    RunGuard& operator=(const RunGuard&) = delete;

  private:
    DownloadSequences& owner_;
};

} // namespace quill
