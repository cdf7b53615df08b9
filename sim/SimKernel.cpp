#include "SimBench.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "base/Files.h"
#include "base/Lock.h"
#include "base/SafeOpen.h"

namespace orvel::sim {
namespace {

constexpr uint8_t kWildcard = 0x7F;
constexpr uint8_t kNegative = 0x7F;

// Classic LIN checksum over the eight data bytes, as a node checks it.
uint8_t ClassicChecksum(const uint8_t data[8]) {
    unsigned sum = 0;
    for (int i = 0; i < 8; ++i) {
        sum += data[i];
        if (sum > 255)
            sum -= 255;
    }
    return static_cast<uint8_t>(~sum & 0xFF);
}

} // namespace

SimKernel::SimKernel(char variant_, uint8_t initialNad_)
    : variant(variant_), initialNad(initialNad_), nad(initialNad_), flash_(kSimFlashSize, 0xFF) {}

std::array<uint8_t, 5> SimKernel::OtherIdentifierData(uint8_t identifier) const {
    // Serial number style data that differs per identifier, so a mix-up shows.
    return {identifier, 0x12, 0x34, static_cast<uint8_t>(variant),
            static_cast<uint8_t>(~identifier)};
}

uint32_t SimKernel::PageChecksum(uint32_t page) const {
    uint32_t sum = 0;
    const size_t base = static_cast<size_t>(page) * kSimPageSize;
    for (size_t i = 0; i < kSimPageSize; i += 2)
        sum += flash_[base + i] | flash_[base + i + 1] << 8;
    return sum;
}

bool SimKernel::Addressed(uint8_t requestNad) const {
    return requestNad == nad || requestNad == kWildcard;
}

void SimKernel::Respond(uint8_t pci, uint8_t rsid, std::array<uint8_t, 5> d) {
    response_ = {nad, pci, rsid, d[0], d[1], d[2], d[3], d[4]};
    hasResponse_ = true;
}

void SimKernel::OnMasterRequest(const uint8_t data[8], uint8_t checksum) {
    // Any master request ends the chance to fetch the previous response.
    hasResponse_ = false;
    if (checksum != ClassicChecksum(data) || !Addressed(data[0])) {
        ++ignoredFrames;
        return;
    }
    const uint8_t sid = data[2];
    const uint8_t* d = data + 3;
    // A write session takes data commands only; any other request addressed to the kernel
    // closes it, so stray data after a lost write request cannot land anywhere.
    if (sid != 0x36)
        writing_ = false;
    // Node configuration requests name the node by supplier id 0x003A and function id 0x4D3x.
    const auto namesUs = [this](const uint8_t* id) {
        return id[0] == 0x3A && id[1] == 0x00 && id[2] == static_cast<uint8_t>(variant) &&
               id[3] == 0x4D;
    };
    switch (sid) {
    case 0xB2: { // Read by Identifier: supplier and function id follow the identifier
        if (!namesUs(d + 1))
            return;
        if (d[0] == 0)
            Respond(0x06, 0xF2, {0x3A, 0x00, static_cast<uint8_t>(variant), 0x4D, 0x00});
        else if (d[0] == 1 && serial)
            Respond(0x06, 0xF2,
                    {static_cast<uint8_t>(*serial), static_cast<uint8_t>(*serial >> 8),
                     static_cast<uint8_t>(*serial >> 16), static_cast<uint8_t>(*serial >> 24),
                     0xFF});
        else if (d[0] != 1)
            Respond(0x06, 0xF2, OtherIdentifierData(d[0]));
        return;
    }
    case 0xB0: { // Assign NAD: supplier, function, new NAD
        if (!namesUs(d))
            return;
        nad = d[4];
        Respond(0x01, 0xF0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        return;
    }
    case 0x11: // reset: the kernel restarts with its initial NAD
        ++resets;
        nad = initialNad;
        writing_ = false;
        return;
    case 0x31: { // routine: D1 0xFF, D2 0 erase / 1 verify, D3..D4 page
        const uint32_t page = d[2] | d[3] << 8;
        if (d[0] != 0xFF || d[1] > 1 || page >= kSimFlashSize / kSimPageSize) {
            Respond(0x03, kNegative, {sid, 0x31, 0xFF, 0xFF, 0xFF});
            return;
        }
        if (d[1] == 0) {
            std::fill_n(flash_.begin() + page * kSimPageSize, kSimPageSize, 0xFF);
            ++erases;
            dirtyPages_ |= uint64_t{1} << page;
            Respond(0x02, 0x71, {0x00, 0xFF, 0xFF, 0xFF, 0xFF});
        } else {
            const uint32_t sum = PageChecksum(page);
            Respond(0x06, 0x71,
                    {static_cast<uint8_t>(sum), static_cast<uint8_t>(sum >> 8),
                     static_cast<uint8_t>(sum >> 16), static_cast<uint8_t>(sum >> 24), 0x00});
        }
        return;
    }
    case 0x34: { // write request: page, then the data commands fill it from its start
        if (d[0] >= kSimFlashSize / kSimPageSize || d[1] != 0) {
            Respond(0x03, kNegative, {sid, 0x31, 0xFF, 0xFF, 0xFF});
            return;
        }
        writing_ = true;
        writePage_ = d[0];
        writeOffset_ = 0;
        Respond(0x01, 0x74, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
        return;
    }
    case 0x36: { // data: four bytes; NOR flash only clears bits
        ++dataCommands;
        if (!writing_)
            return;
        const size_t base = static_cast<size_t>(writePage_) * kSimPageSize + writeOffset_;
        for (int i = 0; i < 4; ++i)
            flash_[base + i] &= d[i];
        dirtyPages_ |= uint64_t{1} << writePage_;
        writeOffset_ += 4;
        if (writeOffset_ >= kSimPageSize)
            writing_ = false;
        return;
    }
    default:
        Respond(0x03, kNegative, {sid, 0x11, 0xFF, 0xFF, 0xFF});
        return;
    }
}

bool SimKernel::OnSlaveResponse(uint8_t data[8]) {
    if (!hasResponse_ || persistFailed_)
        return false;
    std::copy(response_.begin(), response_.end(), data);
    hasResponse_ = false;
    return true;
}

SimKernel::~SimKernel() {
    if (persistFd_ >= 0)
        quill::base::CloseFile(persistFd_); // also ends the lock
}

bool SimKernel::PersistTo(const std::string& path, std::string* error) {
    namespace base = quill::base;
    // A FIFO or a device is refused instead of waited for.
    std::string why;
    int fd = base::OpenRegularFile(path, O_RDWR, &why);
    if (fd < 0 && errno == ENOENT) {
        // A new file appears whole or not at all: written beside, then renamed.
        const std::string temp = path + ".tmp";
        const int out = base::OpenFile(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        bool written = out >= 0;
        for (size_t done = 0; written && done < flash_.size();) {
            const long long put = base::WriteSome(out, flash_.data() + done, flash_.size() - done);
            written = put > 0 || (put < 0 && errno == EINTR);
            done += put > 0 ? static_cast<size_t>(put) : 0;
        }
        if (out >= 0)
            written = base::CloseFile(out) && written;
        if (!written || !base::RenameReplacing(temp, path)) {
            *error = "cannot create flash file " + path;
            base::RemoveFile(temp);
            return false;
        }
        fd = base::OpenRegularFile(path, O_RDWR, &why);
    }
    if (fd < 0) {
        // A flash that silently keeps its old contents would make every download look good.
        *error = "flash file " + path + " cannot be written: " + why;
        return false;
    }
    uint64_t size = 0;
    if (!base::SizeOfFile(fd, &size) || size != kSimFlashSize) {
        *error = "flash file " + path + " is not 131072 bytes";
        base::CloseFile(fd);
        return false;
    }
    // One target, one flash: a second run on the same file would mix its pages in.
    if (!base::TryLockFile(fd, base::LockMode::kExclusive)) {
        *error = "flash file " + path + " is in use by another run";
        base::CloseFile(fd);
        return false;
    }
    std::vector<uint8_t> loaded(kSimFlashSize);
    if (base::ReadAt(fd, loaded.data(), loaded.size(), 0) !=
        static_cast<long long>(kSimFlashSize)) {
        *error = "flash file " + path + " cannot be read";
        base::CloseFile(fd);
        return false;
    }
    if (persistFd_ >= 0)
        base::CloseFile(persistFd_);
    persistFd_ = fd;
    flash_ = std::move(loaded);
    dirtyPages_ = 0;
    return true;
}

void SimKernel::OnWriteDone() {
    if (!dirtyPages_ || persistFd_ < 0)
        return;
    // Only the pages that changed go to the file, in place, as a flash keeps its other pages.
    for (uint32_t page = 0; page < kSimFlashSize / kSimPageSize; ++page) {
        if (!(dirtyPages_ >> page & 1))
            continue;
        const long long put =
            quill::base::WriteAt(persistFd_, flash_.data() + size_t{page} * kSimPageSize,
                                 kSimPageSize, uint64_t{page} * kSimPageSize);
        if (put != static_cast<long long>(kSimPageSize)) {
            // The target's flash is what the file holds: a page that did not get there is lost,
            // and the kernel falls silent so the run fails rather than reports a good download.
            std::fprintf(stderr, "simulated bench: the flash file cannot be written (%s)\n",
                         put < 0 ? std::strerror(errno) : "short write");
            persistFailed_ = true;
            return;
        }
    }
    dirtyPages_ = 0;
}

} // namespace orvel::sim
