#include "runs/Input.h"

#include "base/SafeOpen.h"
#include "platform/Gate.h"
#include "runs/HexFile.h"
#include "runs/Sha256.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::runs {
namespace {

namespace hex = orvel::hex;

// A file of our own in `dir`, mode 0600, under a new name in *name and *named.
int PrivateFileNamed(const std::string& dir, std::string* name, std::string* named) {
    std::string path = dir + "/quillmark-input-XXXXXX";
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) {
        *name = path;
        *named = path;
    }
    return fd;
}

// The name /proc gives an open file, when there is a /proc to give one.
bool ProcName(int fd, std::string* name) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (::access(proc.c_str(), R_OK) != 0) {
        return false;
    }
    *name = proc;
    return true;
}

// An unnamed file with a name the library can open (/proc/self/fd/N): on disk in the temporary
// folder when it allows that, else in memory. Where neither can be made (an older kernel, a
// folder on a file system without O_TMPFILE, a sandbox without memfd) or /proc is missing: a
// file of our own in the folder, readable by us alone, whose name goes as soon as /proc can name
// it, else when the input is dropped (`*named` holds it until then). -1 when there is none.
int PrivateFile(std::string* name, std::string* named) {
    const char* env = std::getenv("TMPDIR");
    const std::string dir = env != nullptr && *env != '\0' ? env : "/tmp";
    named->clear();
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        fd = ::memfd_create("quillmark-input", MFD_CLOEXEC);
    }
    if (fd >= 0) {
        if (ProcName(fd, name)) {
            return fd;
        }
        ::close(fd); // an anonymous file without /proc has no name at all
    }
    fd = PrivateFileNamed(dir, name, named);
    if (fd >= 0 && ProcName(fd, name)) {
        ::unlink(named->c_str()); // the descriptor keeps it: nothing is left behind
        named->clear();
    }
    return fd;
}

// The whole file, at most kMaxFirmwareFileBytes, read straight into `bytes`; an abort request
// stops it between blocks. Empty `error` and false: the file is larger.
bool ReadWhole(const std::string& path, std::string* bytes, std::string* error) {
    const int fd = base::OpenRegularFile(path, O_RDONLY, error);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) > hex::kMaxFirmwareFileBytes) {
        ::close(fd);
        error->clear();
        return false;
    }
    constexpr size_t kBlock = size_t{1} << 16;
    // One byte more than its size, so a file that grew is seen without another pass.
    bytes->resize(static_cast<size_t>(st.st_size) + 1);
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
        const ssize_t got =
            ::read(fd, bytes->data() + held, std::min(kBlock, bytes->size() - held));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = std::strerror(errno);
            break;
        }
        if (got == 0) {
            ::close(fd);
            bytes->resize(held);
            return true;
        }
        held += static_cast<size_t>(got);
    }
    ::close(fd);
    return false;
}

// The first bytes of a file, enough to tell its format, and its size.
std::string ReadHead(const std::string& path, uint64_t* size) {
    std::string ignored;
    const int fd = base::OpenRegularFile(path, O_RDONLY, &ignored);
    if (fd < 0) {
        return {};
    }
    struct stat st {};
    *size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    std::string head(4096, '\0');
    ssize_t got = 0;
    do {
        got = ::read(fd, head.data(), head.size());
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return head;
}

} // namespace

Input::~Input() {
    Drop();
}

void Input::Drop() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    if (!named_.empty()) {
        ::unlink(named_.c_str());
        named_.clear();
    }
    path_.clear();
    sha256_.clear();
    bytes_ = 0;
    format_ = hex::Format::IntelHex;
    refusal_.clear();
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
    const int fd = PrivateFile(&name, &named);
    if (fd < 0 || !WriteAll(fd, text.data(), text.size())) {
        *error =
            std::string("no room for the unit's image in a private file: ") + std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        if (!named.empty()) {
            ::unlink(named.c_str());
        }
        return false;
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!named_.empty()) {
        ::unlink(named_.c_str());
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
        // The image for its hash and per-unit data: only for a run that hashes or reports.
        if (needHash || factsOnly) {
            hexImage_ = std::make_unique_for_overwrite<hex::Firmware>();
            hex::ReadIntelHex(data, bytes.size(), *hexImage_);
        }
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
    fd_ = PrivateFile(&name, &named_);
    if (fd_ >= 0 && WriteAll(fd_, text.data(), text.size())) {
        path_ = name;
        return true;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!named_.empty()) {
        ::unlink(named_.c_str());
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
