#include "runs/Input.h"

#include "base/Files.h"
#include "base/SafeOpen.h"
#include "base/TempFile.h"
#include "platform/Gate.h"
#include "runs/HexFile.h"
#include "runs/Sha256.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>

namespace quill::runs {
namespace {

namespace hex = orvel::hex;

// The whole file, at most kMaxFirmwareFileBytes, read straight into `bytes`; an abort request
// stops it between blocks. Empty `error` and false: the file is larger.
bool ReadWhole(const std::string& path, std::string* bytes, std::string* error) {
    const int fd = base::OpenRegularFile(path, O_RDONLY, error);
    if (fd < 0) {
        return false;
    }
    uint64_t size = 0;
    if (!base::SizeOfFile(fd, &size) || size > hex::kMaxFirmwareFileBytes) {
        base::CloseFile(fd);
        error->clear();
        return false;
    }
    constexpr size_t kBlock = size_t{1} << 16;
    // One byte more than its size, so a file that grew is seen without another pass.
    bytes->resize(static_cast<size_t>(size) + 1);
    size_t held = 0;
    for (;;) {
        if (orvel::platform::AbortRequested()) {
            *error = "interrupted";
            break;
        }
        if (held == bytes->size()) {
            // It grew, or its size told less than it holds: held to the limit as it is read.
            if (held > hex::kMaxFirmwareFileBytes) {
                error->clear();
                break;
            }
            bytes->resize(std::min<size_t>(held + kBlock, hex::kMaxFirmwareFileBytes + 1));
        }
        const long long got =
            base::ReadSome(fd, bytes->data() + held, std::min(kBlock, bytes->size() - held));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = std::strerror(errno);
            break;
        }
        if (got == 0) {
            base::CloseFile(fd);
            bytes->resize(held);
            return true;
        }
        held += static_cast<size_t>(got);
    }
    base::CloseFile(fd);
    return false;
}

// The first bytes of a file, enough to tell its format, and its size.
std::string ReadHead(const std::string& path, uint64_t* size) {
    std::string ignored;
    const int fd = base::OpenRegularFile(path, O_RDONLY, &ignored);
    if (fd < 0) {
        return {};
    }
    if (!base::SizeOfFile(fd, size)) {
        *size = 0;
    }
    std::string head(4096, '\0');
    long long got = 0;
    do {
        got = base::ReadSome(fd, head.data(), head.size());
    } while (got < 0 && errno == EINTR);
    base::CloseFile(fd);
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return head;
}

} // namespace

Input::~Input() {
    Drop();
}

void Input::Drop() {
    if (fd_ >= 0) {
        base::CloseFile(fd_);
    }
    fd_ = -1;
    path_.clear();
    sha256_.clear();
    bytes_ = 0;
    format_ = hex::Format::IntelHex;
    refusal_.clear();
    firmware_.reset();
    facts_.reset();
}

bool Input::RefuseUnhashed() {
    std::string why;
    if (Sha256::Available(&why)) {
        return false;
    }
    refusal_ = "No SHA-256 of the file for the run's record:\n" + why;
    return true;
}

bool Input::Take(const std::string& path, std::optional<uint32_t> base, bool needHash,
                 std::string* error, Purpose purpose) {
    Drop();
    path_ = path; // until a private file takes its place
    const bool factsOnly = purpose == Purpose::Facts;
    std::string bytes;
    if (!ReadWhole(path, &bytes, error)) {
        if (!error->empty()) {
            return false;
        }
        // Too large to hold: only an Intel HEX file goes on, to the library's own verdict; any
        // other format is refused as such, not read as Intel HEX.
        uint64_t size = 0;
        const std::string head = ReadHead(path, &size);
        format_ =
            base ? hex::Format::Binary
                 : hex::DetectFormat(reinterpret_cast<const uint8_t*>(head.data()), head.size());
        if (format_ != hex::Format::IntelHex) {
            firmware_ = std::make_unique_for_overwrite<hex::Firmware>();
            hex::RefuseTooLarge(size, format_, *firmware_);
            refusal_ = hex::RefusalNotice(*firmware_);
            return true;
        }
        // An Intel HEX file too large to hold: hashed and its facts found as it is read, imported
        // in place.
        if ((!needHash && !factsOnly) || (needHash && RefuseUnhashed())) {
            return true;
        }
        HexFileFacts facts;
        HexFileOptions options;
        options.hash = needHash;
        options.facts = factsOnly ? &facts : nullptr;
        const HexFileRead read = ReadHexFile(path, options);
        if (read.status != HexFileRead::Status::Read) {
            *error = read.error;
            return false;
        }
        sha256_ = read.sha256;
        bytes_ = read.bytes;
        if (factsOnly) {
            facts_ = facts;
        }
        return true;
    }
    bytes_ = bytes.size();
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    format_ = base ? hex::Format::Binary : hex::DetectFormat(data, bytes.size());
    // Hashing costs more than all the rest of `info`: only for a run that records or reports it.
    if (needHash && RefuseUnhashed()) {
        return true;
    }
    if (needHash) {
        sha256_ = Sha256::Of(bytes);
    }
    std::string text;
    if (format_ == hex::Format::IntelHex) {
        if (factsOnly) {
            facts_ = HexTextFacts(bytes.data(), bytes.size());
            return true;
        }
        text = std::move(bytes); // the library reads it as it is, with its own verdict
    } else {
        // Each reader fills the image and its marks before anything else: no clearing here.
        firmware_ = std::make_unique_for_overwrite<hex::Firmware>();
        if (base) {
            hex::ReadBinary(data, bytes.size(), *base, *firmware_);
        } else {
            hex::ReadFirmware(data, bytes.size(), *firmware_);
        }
        if (firmware_->refusal != hex::Refusal::None) {
            refusal_ = hex::RefusalNotice(*firmware_);
            return true;
        }
        if (factsOnly) {
            facts_ = ImageFacts(*firmware_);
            return true;
        }
        text = hex::WriteIntelHex(*firmware_);
    }
    std::string name;
    fd_ = base::OpenPrivateTempFile(&name);
    if (fd_ >= 0 && WriteAll(fd_, text.data(), text.size())) {
        path_ = name;
        return true;
    }
    if (fd_ >= 0) {
        base::CloseFile(fd_);
        fd_ = -1;
    }
    if (format_ != hex::Format::IntelHex) {
        // Nowhere to put the Intel HEX text: nothing the library could import.
        refusal_ = "No room for the Intel HEX text of this " +
                   std::string(hex::FormatName(format_)) + " file in a private file";
    }
    return true; // an Intel HEX file is imported in place, its hash still recorded
}

} // namespace quill::runs
