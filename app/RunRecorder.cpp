#include "app/RunRecorder.h"

#include "Orvel_Core.h"
#include "config/AppData.h"
#include "config/SettingsFile.h"
#include "platform/Driver.h"

#include <QCryptographicHash>
#include <QFile>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#ifndef QUILL_VERSION
#define QUILL_VERSION "0"
#endif

namespace quill {
namespace {

constexpr const char* kChecksumNames[] = {"calc", "dev", "file"};

} // namespace

std::string RunRecorder::Store() {
    const char* store = std::getenv("QUILL_RECORD");
    return store != nullptr ? store : "";
}

RunRecorder::RunRecorder(const CAppData& data, std::string store)
    : data_(data), store_(std::move(store)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    clock_gettime(CLOCK_MONOTONIC, &started_);
    record_.time = records::UtcStamp(now);
    record_.tool = std::string("Quillmark ") + QUILL_VERSION;
    record_.program = data.m_VersionBanner;
    char text[256] = {};
    uint8_t length = 0;
    GetDLLInfo(text, &length);
    record_.library.assign(text, length);
    record_.command = "flash";
    record_.backend = orvel::platform::SelectedBackendName();
    record_.hexFile = data.m_HexFile;
    const int32_t mode = data.m_ChecksumMode;
    record_.checksum = mode >= 0 && mode < 3 ? kChecksumNames[mode] : std::to_string(mode);
    // Opened without blocking: a FIFO named as the HEX file must not freeze the window.
    std::string why;
    hashedPath_ = data.m_HexFile;
    const int fd = config::OpenRegularFile(hashedPath_, O_RDONLY, &why);
    QFile file;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (fd >= 0 && ::fstat(fd, &hashed_) == 0 &&
        file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle) && hash.addData(&file)) {
        record_.hexSha256 = hash.result().toHex().toStdString();
    } else if (fd >= 0 && !file.isOpen()) {
        ::close(fd);
    }
    record_.runId = records::NewRunId();
    record_.station = records::HostName();
}

records::Delivery RunRecorder::Finish(const SequenceResult& result) {
    // A file replaced or rewritten since it was hashed may not be what was imported: no hash
    // rather than another file's.
    struct stat now {};
    if (record_.hexSha256 &&
        (::stat(hashedPath_.c_str(), &now) != 0 || now.st_dev != hashed_.st_dev ||
         now.st_ino != hashed_.st_ino || now.st_size != hashed_.st_size ||
         now.st_mtim.tv_sec != hashed_.st_mtim.tv_sec ||
         now.st_mtim.tv_nsec != hashed_.st_mtim.tv_nsec)) {
        record_.hexSha256.reset();
    }
    // A window run has no exit code: "failed" stands for the tool's several failure results,
    // and failed_step says which step it was.
    record_.result = result.Ok() ? "ok" : result.aborted ? "aborted" : "failed";
    if (result.import) {
        record_.importedBytes = result.import->bytes;
        record_.pages = result.import->pages;
        record_.highestAddress = result.import->highest;
    }
    if (!result.Ok() && result.stoppedAt != Step::None) {
        record_.failedStep = std::string(StepName(result.stoppedAt));
    }
    if (!result.Ok() && !result.errorLine.empty()) {
        record_.message = result.errorLine;
    }
    if (data_.m_CpuLetter != 0) {
        record_.variant = data_.m_CpuLetter;
    }
    if (data_.m_DongleIdentValid != 0) {
        record_.dongle = data_.m_DongleIdent.substr(0, data_.m_DongleIdent.find('\0'));
    }
    const orvel::platform::OpenedDevice device = orvel::platform::LastOpenedDevice();
    records::EndRun(record_, started_, device.serial, device.port);
    return records::Commit(record_, {store_}, Outbox());
}

std::string RunRecorder::Outbox() const {
    return records::DefaultOutbox(data_.m_SettingsFile);
}

} // namespace quill
