// The input file of a run, taken once: hashed, and where it can be, copied into a private file
// in the same reading. The library imports the copy, so the hash in the record describes the
// bytes that were imported, whatever happens to the named file meanwhile (replaced while the NAD
// question waits, rewritten by a build).
#pragma once

#include <cstdint>
#include <string>

namespace quill::runs {

class InputCopy {
  public:
    InputCopy() = default;
    ~InputCopy();
    InputCopy(const InputCopy&) = delete;
    InputCopy& operator=(const InputCopy&) = delete;

    // Hashes `path` (a regular file) and, for a file of at most 64 MiB where a private file and
    // a name for it (/proc) can be had, copies it in the same reading. A file that cannot be
    // copied is hashed in place and imported from its own name. False with `error` when the file
    // cannot be read at all, or the run is aborted meanwhile: no hash then.
    bool Take(const std::string& path, std::string* error);

    // The name the import opens: the private copy, or the file itself when there is none.
    const std::string& Path() const { return path_; }
    bool Copied() const { return fd_ >= 0; }
    const std::string& Sha256() const { return sha256_; }
    uint64_t Bytes() const { return bytes_; }

  private:
    void Drop();

    int fd_ = -1;
    std::string path_;
    std::string sha256_;
    uint64_t bytes_ = 0;
};

} // namespace quill::runs
