#include "runs/RunSession.h"

#include "Orvel_Core.h"
#include "platform/Driver.h"
#include "platform/Gate.h"
#include "runs/Checksums.h"
#include "runs/Image.h"
#include "runs/Patch.h"

#include <algorithm>

namespace quill::runs {
namespace {

std::string LibraryBanner() {
    // The length is a uint8_t, so at most 255, and the string built from it cannot run past the
    // 256-byte buffer.
    char text[256] = {};
    uint8_t length = 0;
    GetDLLInfo(text, &length);
    return std::string(text, length);
}

// A notice's lines as one line.
std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// Pads with zeros to the given width but never cuts: 0x3A with 4 digits gives "003A".
std::string Hex(uint32_t value, int digits) {
    return Format("%0*X", digits, value);
}

} // namespace

// An empty return means the text can be used, and that includes an empty text, which expects
// nothing. The message quotes at most 64 characters of the text.
std::string ExpectTargetError(std::string_view text) {
    ExpectedTarget expected;
    if (text.empty() || ParseExpectedTarget(text, &expected)) {
        return {};
    }
    return "the expected target '" + std::string(text.substr(0, 64)) +
           "' is not SUPPLIER:FUNCTION[:VARIANT] in hex, as 003A:4D30 or 003A:4D30:00";
}

std::string ChecksumName(int32_t mode) {
    if (mode >= 0 && static_cast<size_t>(mode) < std::size(kChecksumNames)) {
        return std::string(kChecksumNames[mode]);
    }
    return std::to_string(mode); // a settings file may hold any number; the library ignores it
}

records::RunRecord Reported(records::RunRecord record, int exitCode) {
    record.exitCode = exitCode;
    record.result = std::string(ResultName(exitCode));
    return record;
}

RunSession::RunSession(RunSetup setup) : setup_(std::move(setup)) {
    record_.station = setup_.station.empty() ? records::HostName() : setup_.station;
    record_.meta = setup_.meta;
    record_.tool = setup_.tool;
    record_.program = setup_.program;
    record_.library = LibraryBanner();
    record_.command = setup_.command;
    record_.backend = orvel::platform::SelectedBackendName();
    // Every attempt at one unit shares the id; the last one says so.
    record_.unitRun = records::NewRunId();
    record_.lastAttempt = true;
    if (!setup_.unit.empty()) {
        record_.unit = setup_.unit;
    }
    if (!setup_.batch.empty()) {
        record_.batch = setup_.batch;
    }
    if (!setup_.recipe.empty()) {
        record_.recipe = setup_.recipe;
        record_.recipeSha256 = setup_.recipeSha256;
    }
    Stamp();
    first_ = record_;
}

// Two clocks: the real-time one dates the record, the monotonic one marks the start for EndRun, so
// setting the system clock does not shift it. The run id is new for each attempt, while unitRun
// stays.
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
    checksumMode_ = checksumMode;
    if (setup_.command == "flash") {
        record_.checksum = ChecksumName(checksumMode);
    }
    inputPath_ = path;
    refusal_ = {};
    // A file too large to hold is hashed only for a run that is recorded or reported.
    std::string why;
    if (input_.Take(path, base, Recording() || setup_.hashInput, &why)) {
        record_.inputFormat = std::string(orvel::hex::FormatName(input_.Format()));
        inputPath_ = input_.Path();
        if (!input_.Sha256().empty()) {
            record_.hexSha256 = input_.Sha256();
            if (const orvel::hex::Firmware* image = input_.Image()) {
                record_.imageSha256 = ImageSha256(*image, checksumMode);
            }
        }
        if (input_.Refused()) {
            refusal_.notice = input_.Refusal();
            refusal_.reason = OneLine(input_.Refusal());
        }
    } else {
        refusal_.aborted = orvel::platform::AbortRequested();
        // As the library tells a file it cannot open, or cannot read.
        refusal_.notice =
            input_.Opened() ? std::string(orvel::hex::RefusalText(orvel::hex::Refusal::ReadFailed))
                            : orvel::hex::FileNotExistNotice(path.c_str());
        refusal_.reason = UnreadableReason(path, why);
    }
    first_ = record_;
}

std::string RunSession::RecipeRefusal() const {
    const std::string& want = setup_.firmwareSha256;
    if (want.empty()) {
        return {};
    }
    const std::string& file = record_.hexFile.value_or(std::string());
    if (input_.Sha256().empty()) {
        return "the recipe's firmware " + file + " cannot be read; nothing was erased";
    }
    if (input_.Sha256() != want) {
        return "the recipe's firmware " + file + " has the SHA-256 " + input_.Sha256() +
               ", the recipe names " + want + "; nothing was erased";
    }
    return {};
}

bool RunSession::PatchUnit(std::string* error) {
    if (setup_.patches.empty()) {
        return true;
    }
    const orvel::hex::Firmware* image = input_.Image();
    if (image == nullptr) {
        *error = "per-unit data needs the firmware's image, and the file gives none";
        return false;
    }
    std::vector<std::pair<PatchPlace, std::string>> bytes;
    record_.patches.clear();
    for (const PatchPlace& place : setup_.patches) {
        std::string value;
        switch (place.value) {
        case PatchValue::Unit:
            value = !setup_.unit.empty() ? setup_.unit : record_.targetSerial.value_or("");
            if (value.empty()) {
                *error = "the recipe writes the unit's serial and there is none: scan it with "
                         "--unit, or read it (read_serial) from a target that answers "
                         "identifier 1";
                return false;
            }
            break;
        case PatchValue::Counter:
            if (!counter_) {
                uint64_t taken = 0;
                if (!Counters(setup_.counters).Take(setup_.recipe, place.start, &taken, error)) {
                    return false;
                }
                counter_ = taken;
            }
            value = std::to_string(*counter_);
            break;
        case PatchValue::Time:
            if (!unixTime_) {
                unixTime_ = static_cast<int64_t>(std::time(nullptr));
            }
            value = std::to_string(*unixTime_);
            break;
        }
        std::string data;
        if (!PatchBytes(place, value, &data, error)) {
            return false;
        }
        record_.patches.emplace_back(Format("0x%X", place.address), value);
        bytes.emplace_back(place, std::move(data));
    }
    const std::unique_ptr<orvel::hex::Firmware> patched = PatchedImage(*image, bytes);
    if (!input_.ImportInstead(*patched, error)) {
        return false;
    }
    inputPath_ = input_.Path();
    record_.imageSha256 = ImageSha256(*patched, checksumMode_);
    return true;
}

void RunSession::EndUnit(bool passed, std::string* error) {
    if (counter_ && !passed &&
        Counters(setup_.counters).GiveBack(setup_.recipe, *counter_, error)) {
        counter_.reset();
    }
}

void RunSession::LeaveOutSince(const timespec& from) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t nanos = (now.tv_sec - from.tv_sec) * 1000000000LL + (now.tv_nsec - from.tv_nsec);
    const int64_t moved = started_.tv_nsec + (nanos > 0 ? nanos : 0);
    started_.tv_sec += static_cast<time_t>(moved / 1000000000LL);
    started_.tv_nsec = static_cast<long>(moved % 1000000000LL);
}

void RunSession::NextAttempt() {
    // Read before the record is reset, because first_ still holds the starting number: from 1 the
    // attempts go 2, 3, 4, where counting from first_ would stay at 2.
    const int attempt = record_.attempt + 1;
    record_ = first_;
    record_.attempt = attempt;
    code_ = kExitOk;
    committed_ = false;
    // Has to follow the reset, which would otherwise bring back the first attempt's time and run
    // id.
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
    KeepFacts(result.connection);
    const Outcome outcome = OutcomeOf(sequence, result, aborted);
    Conclude(outcome.exitCode,
             outcome.failedStep == Step::None ? std::string_view() : StepName(outcome.failedStep),
             outcome.exitCode == kExitOk ? std::string_view() : result.errorLine);
    if (const records::Cause cause = CauseOf(outcome.exitCode, result);
        cause != records::Cause::None) {
        record_.cause = std::string(records::CauseWord(cause));
    }
    if (outcome.exitCode == kExitOk && sequence == Step::TargetCheck &&
        !CheckTarget(result.connection).empty()) {
        return {kExitWrongTarget, Step::TargetCheck};
    }
    return outcome;
}

// Only facts that are present are written, so a later sequence that did not read one leaves the
// earlier value in the record.
void RunSession::KeepFacts(const ConnectionFacts& c) {
    if (c.dongle) {
        record_.dongle = c.dongle;
    }
    if (c.variant) {
        record_.variant = c.variant;
    }
    if (c.nad) {
        record_.nad = c.nad;
    }
    if (c.identity) {
        record_.targetSupplier = Hex(c.identity->supplier, 4);
        record_.targetFunction = Hex(c.identity->function, 4);
        record_.targetVariant = Hex(c.identity->variant, 2);
    }
    if (c.serial) {
        record_.targetSerial = SerialText(*c.serial);
    }
}

// Returns why the run must not go on, or an empty string. The expected type is checked first, and
// the unit only if that raised nothing. An expectation that cannot be parsed refuses the run
// instead of being skipped.
std::string TargetRefusal(const RunSetup& setup, const ConnectionFacts& facts) {
    std::string why;
    ExpectedTarget expected;
    if (const std::string& text = setup.expectTarget; text.empty()) {
        // any target
    } else if (!ParseExpectedTarget(text, &expected)) {
        why = ExpectTargetError(text);
    } else if (!facts.identity) {
        why = "wrong target: the run is for " + ExpectedText(expected) +
              ", and the target's identification could not be read";
    } else if (!Matches(expected, *facts.identity)) {
        why = "wrong target: the run is for " + ExpectedText(expected) + ", the target is " +
              IdentityText(*facts.identity);
    }
    uint32_t scanned = 0;
    // Unlike a missing identification, a serial number that was not read does not refuse the run.
    // Once it was read, a unit text that does not parse as a serial number counts as a mismatch.
    if (why.empty() && !setup.unit.empty() && facts.serial &&
        !(ParseSerial(setup.unit, &scanned) && scanned == *facts.serial)) {
        why = "wrong unit: the run is for the unit with serial number " + setup.unit.substr(0, 64) +
              ", the target's serial number is " + SerialText(*facts.serial);
    }
    return why;
}

std::string RunSession::CheckTarget(const ConnectionFacts& facts) {
    KeepFacts(facts);
    const std::string why = TargetRefusal(setup_, facts);
    if (!why.empty()) {
        Conclude(kExitWrongTarget, StepName(Step::TargetCheck), why);
    }
    return why;
}

// Clears step, message and cause first, so nothing of an earlier conclusion remains when a later
// one succeeds or fails differently.
void RunSession::Conclude(int code, std::string_view failedStep, std::string_view message) {
    code_ = code;
    record_.exitCode = code;
    record_.result = std::string(ResultName(code));
    record_.failedStep.reset();
    record_.message.reset();
    record_.cause.reset();
    if (code != kExitOk && !failedStep.empty()) {
        record_.failedStep = std::string(failedStep);
    }
    if (code != kExitOk && !message.empty()) {
        record_.message = std::string(message);
    }
}

records::RunRecord RunSession::Ended() const {
    // Works on a copy: the session's own record stays open and can still change, unlike after
    // Close.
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
    // Closing first fixes the end of the run before the stores are reached, so their delay is not
    // counted in it.
    Close();
    return records::Commit(record_, setup_.stores, setup_.outbox);
}

records::Delivery RunSession::Deliver(records::Stop stop) {
    Close();
    return records::Deliver(record_, setup_.stores, setup_.outbox, stop);
}

} // namespace quill::runs
