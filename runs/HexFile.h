// One reading of a HEX file for what the tool tells about it: its SHA-256, and the import's
// verdict, figures and page 0 as the library's import makes them (the same reader, hex/Hex.h), all
// of the same bytes. A private copy can be written in the same pass.
#pragma once

#include "hex/Firmware.h"
#include "hex/Hex.h"

#include <array>
#include <cstdint>
#include <string>

namespace quill::runs {

struct HexFileFacts {
    orvel::hex::Figures figures;
    // The import's verdict: a reading refusal, or data at the reserved word.
    orvel::hex::Refusal refusal = orvel::hex::Refusal::None;
    // Page 0 of the image, 0xFF at the checksum word, and the word the file had there.
    std::array<uint8_t, orvel::hex::kPageSize> page0{};
    std::array<uint8_t, 4> savedWord{};
};

struct HexFileRead {
    enum class Status { Read, CannotOpen, TooLarge, ReadFailed, CopyFailed, Interrupted };
    Status status = Status::CannotOpen;
    std::string error;  // why, for any status but Read
    std::string sha256; // lower-case hex, when asked for
    uint64_t bytes = 0; // read, which is the whole file when hashed or copied
};

struct HexFileOptions {
    bool hash = false;
    int copyTo = -1;                // a file every byte is written to as well
    uint64_t maxBytes = UINT64_MAX; // a larger file is refused (TooLarge), also one that grows
    HexFileFacts* facts = nullptr;  // where the import's facts go; nullptr: not parsed
};

// Writes all of `data` to `fd`; false with errno when it cannot (EIO for a write that takes
// nothing, as a full disk may).
bool WriteAll(int fd, const char* data, size_t size);

// The facts ReadHexFile gives of a file, of a HEX text already in memory.
HexFileFacts HexTextFacts(const char* text, size_t size);
// The facts the import gives of the Intel HEX text WriteIntelHex makes of `firmware` (a file of
// another format, read and not refused), found without writing the text.
HexFileFacts ImageFacts(const orvel::hex::Firmware& firmware);

// Reads `path`, a regular file, once; an abort request (Ctrl-C, the Abort button) stops it
// between blocks. Without hash or copy the
// reading ends where the import's does.
HexFileRead ReadHexFile(const std::string& path, const HexFileOptions& options);

} // namespace quill::runs
