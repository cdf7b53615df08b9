#include "runs/RunSession.h"

#include "Orvel_Core.h"
#include "platform/Driver.h"

namespace quill::runs {
namespace {

constexpr std::string_view kChecksumNames[] = {"calc", "dev", "file"};

std::string LibraryBanner() {
    char text[256] = {};
    uint8_t length = 0;
    GetDLLInfo(text, &length);
    return std::string(text, length);
}

} // namespace

std::string ChecksumName(int32_t mode) {
    if (mode >= 0 && mode < 3) {
        return std::string(kChecksumNames[mode]);
    }
    return std::to_string(mode); // a settings file may hold any number; the library ignores it
}

RunSession::RunSession(RunSetup setup) : setup_(std::move(setup)) {
    record_.station = setup_.station.empty() ? records::HostName() : setup_.station;
    record_.meta = setup_.meta;
    record_.tool = setup_.tool;
    record_.program = setup_.program;
    record_.library = LibraryBanner();
    record_.command = setup_.command;
    record_.backend = orvel::platform::SelectedBackendName();
    Stamp();
    first_ = record_;
}

void RunSession::Stamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    clock_gettime(CLOCK_MONOTONIC, &started_);
    record_.time = records::UtcStamp(now);
    record_.runId = records::NewRunId();
}

void RunSession::TakeInput(const std::string& path, int32_t checksumMode,
                           std::optional<uint32_t> base) {
    record_.hexFile = path;
    if (setup_.command == "flash") {
        record_.checksum = ChecksumName(checksumMode);
    }
    inputPath_ = path;
    // A file that cannot be read is refused by the import, which says so in its own words. A file
    // too large to hold is hashed only for a run that is recorded or reported.
    std::string ignored;
    if (input_.Take(path, base, Recording() || setup_.hashInput, &ignored)) {
        record_.inputFormat = std::string(orvel::hex::FormatName(input_.Format()));
        inputPath_ = input_.Path();
        if (!input_.Sha256().empty()) {
            record_.hexSha256 = input_.Sha256();
        }
    }
    first_ = record_;
}

void RunSession::NextAttempt() {
    const int attempt = record_.attempt + 1;
    record_ = first_;
    record_.attempt = attempt;
    code_ = kExitOk;
    committed_ = false;
    Stamp();
}

void RunSession::KeepImportFigures(const ImportFigures& figures) {
    record_.importedBytes = figures.bytes;
    record_.pages = figures.pages;
    record_.highestAddress = figures.highest;
}

Outcome RunSession::Take(Step sequence, const SequenceResult& result, bool aborted) {
    if (result.import) {
        KeepImportFigures(*result.import);
    }
    const ConnectionFacts& c = result.connection;
    if (c.dongle) {
        record_.dongle = c.dongle;
    }
    if (c.variant) {
        record_.variant = c.variant;
    }
    if (c.nad) {
        record_.nad = c.nad;
    }
    const Outcome outcome = OutcomeOf(sequence, result, aborted);
    Conclude(outcome.exitCode,
             outcome.failedStep == Step::None ? std::string_view() : StepName(outcome.failedStep),
             outcome.exitCode == kExitOk ? std::string_view() : result.errorLine);
    return outcome;
}

void RunSession::Conclude(int code, std::string_view failedStep, std::string_view message) {
    code_ = code;
    record_.exitCode = code;
    record_.result = std::string(ResultName(code));
    record_.failedStep.reset();
    record_.message.reset();
    if (code != kExitOk && !failedStep.empty()) {
        record_.failedStep = std::string(failedStep);
    }
    if (code != kExitOk && !message.empty()) {
        record_.message = std::string(message);
    }
}

records::RunRecord RunSession::Ended() const {
    records::RunRecord record = record_;
    const orvel::platform::OpenedDevice device = orvel::platform::LastOpenedDevice();
    records::EndRun(record, started_, device.serial, device.port);
    return record;
}

void RunSession::Close() {
    committed_ = true;
    const orvel::platform::OpenedDevice device = orvel::platform::LastOpenedDevice();
    records::EndRun(record_, started_, device.serial, device.port);
}

records::Delivery RunSession::Commit() {
    Close();
    return records::Commit(record_, setup_.stores, setup_.outbox);
}

records::Delivery RunSession::Deliver(records::Stop stop) {
    Close();
    return records::Deliver(record_, setup_.stores, setup_.outbox, stop);
}

} // namespace quill::runs
