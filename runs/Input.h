// The firmware file of a run, taken once: read, hashed, and put where the library's import finds
// it. An Intel HEX file is copied as it is; an S-record, ELF or raw binary file (the latter only
// with a base address) is read by core/hex and handed over as the Intel HEX text of its image.
// Either way the import reads a private file, so the hash in the record describes the bytes that
// were imported, whatever happens to the named file meanwhile. Taken only for the import's facts
// (`info`), nothing is written: the facts are found in the bytes read.
#pragma once

#include "hex/Firmware.h"
#include "runs/HexFile.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quill::runs {

// The reason a run gives for a file it cannot read at all: "cannot read FILE: why".
std::string UnreadableReason(const std::string& path, const std::string& why);

class Input {
  public:
    // What the file is taken for: the library's import, or only the facts the import would give.
    enum class Purpose { Import, Facts };

    Input() = default;
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Takes `path` (a regular file). `base`: the file is a raw binary whose first byte belongs
    // there; otherwise the format is recognised by content. False with `error` when the file
    // cannot be read at all (Opened() says whether it opened), or the run is aborted meanwhile.
    // A file that was read but refused (a damaged record of any format, an ELF segment beyond
    // the flash) is true with Refused().
    // `needHash` false: no hash (Sha256() stays empty), and an Intel HEX file too large to hold is
    // left to the import unread, so nothing waits on reading it whole.
    // Purpose::Facts: no private file; Facts() holds what the import would give, found in the
    // same reading (an Intel HEX file too large to hold is read through once, as it comes).
    bool Take(const std::string& path, std::optional<uint32_t> base, bool needHash,
              std::string* error, Purpose purpose = Purpose::Import);

    // What the import must read: the private file (/proc/self/fd/N, or without anonymous files
    // or /proc a file of our own in the temporary folder, mode 0600, removed with this input), or
    // the named file when there is none (an Intel HEX file over 64 MiB, no room for a private
    // file).
    const std::string& Path() const { return path_; }
    bool Private() const { return fd_ >= 0; }
    const std::string& Sha256() const { return sha256_; }
    uint64_t Bytes() const { return bytes_; }
    orvel::hex::Format Format() const { return format_; }
    // A file that core/hex refused (of any format held in memory), or one that cannot be hashed
    // for its record: the notice that says which record or segment, or why. Nothing of it may be
    // imported.
    bool Refused() const { return !refusal_.empty(); }
    const std::string& Refusal() const { return refusal_; }
    // What core/hex read of a file of another format (the entry point, ELF's segments);
    // nullptr for an Intel HEX file.
    const orvel::hex::Firmware* Firmware() const { return firmware_.get(); }
    // The import's verdict, figures and page 0 of the file (of its Intel HEX text, for another
    // format): of every file read whole (an Intel HEX file also when refused, with the line the
    // refusal names), and of one too large to hold when taken for its facts; nullptr otherwise.
    const HexFileFacts* Facts() const { return facts_ ? &*facts_ : nullptr; }
    // After a Take that returned false: whether the file could be opened at all.
    bool Opened() const { return opened_; }
    // The image the file gives, of any format, when it was held whole and not refused (an Intel
    // HEX file too large to hold has none): what the image's hash and per-unit data start from.
    const orvel::hex::Firmware* Image() const;
    // The import reads the Intel HEX text of `image` (this file's image with per-unit data in)
    // from a private file of its own instead; the file's hash and image stay as taken. False
    // with `error` when there is no room for it.
    bool ImportInstead(const orvel::hex::Firmware& image, std::string* error);

  private:
    void Drop();
    // A run recorded or reported without the hash of its file would say less than it claims:
    // without nettle the file is refused, with the package to install. False: it can be hashed.
    bool RefuseUnhashed();

    int fd_ = -1;
    std::string named_; // a private file that has a name in the temporary folder: removed on Drop
    std::string path_;
    std::string sha256_;
    uint64_t bytes_ = 0;
    orvel::hex::Format format_ = orvel::hex::Format::IntelHex;
    std::string refusal_;
    bool opened_ = true;
    std::unique_ptr<orvel::hex::Firmware> firmware_;
    std::unique_ptr<orvel::hex::Firmware> hexImage_; // an Intel HEX file's, read as the import does
    std::optional<HexFileFacts> facts_;
};

} // namespace quill::runs
