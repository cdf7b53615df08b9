// A private copy of a HEX file, hashed while it is copied. The library imports the copy, so the
// hash in the record describes the bytes that were imported, whatever happens to the named file
// meanwhile (replaced while the NAD question waits, rewritten by a build).
#pragma once

#include <cstdint>
#include <string>

namespace quill::cli {

class HexSnapshot {
  public:
    HexSnapshot() = default;
    ~HexSnapshot();
    HexSnapshot(const HexSnapshot&) = delete;
    HexSnapshot& operator=(const HexSnapshot&) = delete;

    // Copies `path` (a regular file of at most 64 MiB) into an unnamed temporary file, hashing it
    // in the same reading. False with `error` when the file cannot be read, is larger, the copy
    // cannot be made, or the run is interrupted meanwhile.
    bool Take(const std::string& path, std::string* error);

    // A name under which the copy opens, for ImportHexData.
    const std::string& Path() const { return path_; }
    const std::string& Sha256() const { return sha256_; }
    uint64_t Bytes() const { return bytes_; }

  private:
    int fd_ = -1;
    std::string path_;
    std::string sha256_;
    uint64_t bytes_ = 0;
};

} // namespace quill::cli
