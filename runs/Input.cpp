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
// stops it between blocks. Empty `error` and false: the file is larger. `*opened` false: it
// could not be opened at all.
bool ReadWhole(const std::string& path, std::string* bytes, std::string* error, bool* opened) {
    const int fd = base::OpenRegularFile(path, O_RDONLY, error);
    *opened = fd >= 0;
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

std::string UnreadableReason(const std::string& path, const std::string& why) {
    constexpr size_t kMaxShownPath = 1024;
    return "cannot read " + path.substr(0, std::min(kMaxShownPath, path.find('\0'))) + ": " + why;
}

Input::~Input() {
    Drop();
}

void Input::Drop() {
    if (fd_ >= 0) {
        base::CloseFile(fd_);
    }
    fd_ = -1;
    if (!named_.empty()) {
        base::RemoveFile(named_);
        named_.clear();
    }
    path_.clear();
    sha256_.clear();
    bytes_ = 0;
    format_ = hex::Format::IntelHex;
    refusal_.clear();
    opened_ = true;
    firmware_.reset();
    hexImage_.reset();
    facts_.reset();
}

const hex::Firmware* Input::Image() const {
    const hex::Firmware* image = firmware_ ? firmware_.get() : hexImage_.get();
    return image != nullptr && !Refused() && image->refusal == hex::Refusal::None ? image : nullptr;
}

bool Input::ImportInstead(const hex::Firmware& image, std::string* error) {
    const std::string text = hex::WriteIntelHex(image);
    std::string name, named;
    const int fd = base::OpenPrivateTempFile(&name, &named);
    if (fd < 0 || !WriteAll(fd, text.data(), text.size())) {
        *error =
            std::string("no room for the unit's image in a private file: ") + std::strerror(errno);
        if (fd >= 0) {
            base::CloseFile(fd);
        }
        if (!named.empty()) {
            base::RemoveFile(named);
        }
        return false;
    }
    if (fd_ >= 0) {
        base::CloseFile(fd_);
    }
    if (!named_.empty()) {
        base::RemoveFile(named_);
    }
    fd_ = fd;
    named_ = named;
    path_ = name;
    return true;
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
    if (path.find('\0') != std::string::npos) {
        // The system would open the name up to it: another file than the one named.
        *error = "a zero byte in the path";
        opened_ = false;
        return false;
    }
    const bool factsOnly = purpose == Purpose::Facts;
    std::string bytes;
    if (!ReadWhole(path, &bytes, error, &opened_)) {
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
        // The library's own reader decides here first, so a refused file is known, with its
        // line, before any dongle is opened; the library then reads it as it is.
        facts_ = HexTextFacts(bytes.data(), bytes.size());
        if (facts_->refusal != hex::Refusal::None) {
            refusal_ = hex::RefusalNotice(facts_->refusal, facts_->figures.detail);
        }
        // The image for its hash and per-unit data: only for a run that hashes or reports.
        if ((needHash || factsOnly) && !Refused()) {
            hexImage_ = std::make_unique_for_overwrite<hex::Firmware>();
            hex::ReadIntelHex(data, bytes.size(), *hexImage_);
        }
        if (factsOnly || Refused()) {
            return true;
        }
        text = std::move(bytes);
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
        facts_ = ImageFacts(*firmware_);
        if (facts_->refusal != hex::Refusal::None) {
            // A scattered image: its Intel HEX needs more records than the import takes.
            refusal_ = hex::RefusalNotice(
                facts_->refusal, "as the Intel HEX of this " +
                                     std::string(hex::FormatName(format_)) + " file's image");
        }
        if (factsOnly || Refused()) {
            return true;
        }
        text = hex::WriteIntelHex(*firmware_);
    }
    std::string name;
    fd_ = base::OpenPrivateTempFile(&name, &named_);
    if (fd_ >= 0 && WriteAll(fd_, text.data(), text.size())) {
        path_ = name;
        return true;
    }
    if (fd_ >= 0) {
        base::CloseFile(fd_);
        fd_ = -1;
    }
    if (!named_.empty()) {
        base::RemoveFile(named_);
        named_.clear();
    }
    if (format_ != hex::Format::IntelHex) {
        // Nowhere to put the Intel HEX text: nothing the library could import.
        refusal_ = "No room for the Intel HEX text of this " +
                   std::string(hex::FormatName(format_)) + " file in a private file";
    }
    return true; // an Intel HEX file is imported in place, its hash still recorded
}

} // namespace quill::runs
