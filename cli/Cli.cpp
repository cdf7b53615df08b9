#include "cli/Cli.h"

#include "Orvel_Core.h"
#include "cli/Console.h"
#include "cli/Gang.h"
#include "cli/HexFile.h"
#include "cli/HexSnapshot.h"
#include "cli/History.h"
#include "cli/Interrupt.h"
#include "cli/TerminalView.h"
#include "config/AppData.h"
#include "config/SettingsFile.h"
#include "platform/DongleChoice.h"
#include "platform/Driver.h"
#include "platform/Gate.h"
#include "platform/Notice.h"
#include "records/LineDb.h"
#include "records/Record.h"
#include "records/StationDb.h"
#include "records/Stores.h"
#include "sequences/Sequences.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#ifndef QUILL_VERSION
#define QUILL_VERSION "0"
#endif

namespace quill::cli {
namespace {

using records::RunRecord;

constexpr std::string_view kTool = "quillmark-cli";

struct CommandInfo {
    std::string_view name;
    bool takesFile;
    bool connects; // runs the connect sequence first
};

constexpr CommandInfo kCommands[] = {
    {"flash", true, true},     {"connect", false, true}, {"reset", false, true},
    {"read-id", false, true},  {"dongle", false, false}, {"info", true, false},
    {"history", false, false}, {"sync", false, false},   {"list", false, false},
};

const CommandInfo* FindCommand(std::string_view name) {
    for (const CommandInfo& c : kCommands) {
        if (c.name == name) {
            return &c;
        }
    }
    return nullptr;
}

// Bounds every free text of the command line (station, meta values, filters).
constexpr size_t kMaxText = 1024;

constexpr std::string_view kChecksumNames[] = {"calc", "dev", "file"};

std::string ChecksumName(int32_t mode) {
    if (mode >= 0 && mode < 3) {
        return std::string(kChecksumNames[mode]);
    }
    return std::to_string(mode); // a settings file may hold any number; the library ignores it
}

// Decimal, or hexadecimal after 0x; a leading zero does not make a number octal.
bool ParseNad(std::string_view text, int* nad) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 8) {
        return false;
    }
    long value = 0;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9'                 ? c - '0'
                          : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                               : -1;
        if (digit < 0) {
            return false;
        }
        value = value * base + digit;
    }
    if (value > 255) {
        return false;
    }
    *nad = static_cast<int>(value);
    return true;
}

std::string LibraryBanner() {
    char text[256] = {};
    uint8_t length = 0;
    GetDLLInfo(text, &length);
    return std::string(text, length);
}

// The record's result for an exit code.
constexpr std::pair<int, std::string_view> kResultNames[] = {
    {kExitOk, "ok"},
    {kExitRecordFailed, "record failed"},
    {kExitUsage, "usage"},
    {kExitNoDongle, "no dongle"},
    {kExitNoTarget, "no target"},
    {kExitImportRefused, "import refused"},
    {kExitEraseFailed, "erase failed"},
    {kExitProgramFailed, "programming failed"},
    {kExitChecksumFailed, "checksum word failed"},
    {kExitTargetCommandFailed, "target command failed"},
    {kExitAborted, "aborted"},
};

} // namespace

std::string ResultName(int code) {
    for (const auto& [known, name] : kResultNames) {
        if (known == code) {
            return std::string(name);
        }
    }
    return "failed";
}

namespace {

// The exit code of a sequence that stopped at a step (the record names the step by StepName).
struct StepOutcome {
    Step step;
    int exitCode;
};

constexpr StepOutcome kStepOutcomes[] = {
    {Step::None, kExitOk},
    {Step::Connect, kExitNoTarget},
    {Step::Import, kExitImportRefused},
    {Step::RangeCheck, kExitImportRefused},
    {Step::Erase, kExitEraseFailed},
    {Step::Program, kExitProgramFailed},
    {Step::Checksum, kExitChecksumFailed},
    {Step::Reset, kExitTargetCommandFailed},
    {Step::ReadId, kExitTargetCommandFailed},
};

const StepOutcome& OutcomeOf(Step step) {
    for (const StepOutcome& row : kStepOutcomes) {
        if (row.step == step) {
            return row;
        }
    }
    return kStepOutcomes[0];
}

// A library message box as one line: its line breaks and the blanks around them fold into one.
std::string FoldNotice(std::string_view title, std::string_view text) {
    std::string line = Latin1ToUtf8(title) + ": ";
    bool blank = false;
    for (const char c : text) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank && line.back() != ' ') {
            line.push_back(' ');
        }
        blank = false;
        line += Latin1ToUtf8(std::string_view(&c, 1));
    }
    return line;
}

std::string Hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string HexBytes(const uint8_t* bytes, size_t count) {
    std::string out;
    char text[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += text;
    }
    return out;
}

// Up to the first zero byte, as the identification is shown everywhere.
std::string UpToZero(std::string_view bytes) {
    return std::string(bytes.substr(0, bytes.find('\0')));
}

// One run of one command.
class Runner {
  public:
    Runner(const Options& options, CAppData& data, const Io& io)
        : options_(options), data_(data), io_(io),
          out_(io.out, io.err, io.outTerminal, options.quiet), stores_(options.records) {
        if (const char* env = std::getenv("QUILL_RECORD"); stores_.empty() && env && *env) {
            stores_.emplace_back(env);
        }
    }

    int Run();

  private:
    bool LoadSettings();
    int RunInfo();
    int RunDongle();
    int RunHistory();
    int RunSync();
    std::string OutboxPath() const;
    int RunSequences();
    // The exit code for what the sequence `sequence` did; kept for the record.
    int Take(Step sequence, const SequenceResult& result);
    int Connect(DownloadSequences& seq);
    int Download(DownloadSequences& seq);
    void Finish(int code);
    int RunAttempt();
    int RunList();
    void NoDongleHint();
    int Conclude(int code);
    void KeepImportFigures(const ImportFigures& figures);
    bool TakeSnapshot(const std::string& path, std::string* error);

    const Options& options_;
    CAppData& data_;
    const Io& io_;
    Console out_;
    std::vector<std::string> stores_;
    RunRecord record_;
    HexSnapshot snapshot_;
    timespec started_{};
    int openDevices_ = 0;
    bool connected_ = false;
    Step lastSequence_ = Step::None; // the sequence that ran last, and what it did
    SequenceResult last_;
};

bool Runner::LoadSettings() {
    data_.AssignVersion();
    data_.AssignProgramDir();
    data_.AssignDefaults();
    data_.AssignSettingsFile();
    const bool named = !options_.settings.empty();
    if (named) {
        data_.m_SettingsFile = options_.settings;
    }
    // Read only: the tool never writes the settings file or the listing beside it.
    std::string why;
    std::FILE* in = config::OpenRegularForReading(data_.m_SettingsFile, &why);
    if (in == nullptr) {
        const bool missing = errno == ENOENT;
        if (named || !missing) {
            out_.Error(std::string(kTool) + ": cannot read the settings file " +
                       Printable(data_.m_SettingsFile) + ": " + why);
            return !named; // beside the program: the defaults, as for a damaged one
        }
        return true; // no settings file yet: the defaults
    }
    const config::LoadResult loaded = config::ReadSettings(in, data_);
    std::fclose(in);
    if (!loaded.Complete()) {
        // A file asked for by name must be the one used: defaults in its place would flash
        // with settings nobody chose.
        out_.Error(std::string(kTool) + ": the settings file " + Printable(data_.m_SettingsFile) +
                   " is damaged at item " + std::to_string(loaded.itemsRead + 1) +
                   (named ? "" : "; that item and the ones after it keep their defaults"));
        return !named;
    }
    return true;
}

int Runner::Run() {
    if (options_.dongle && options_.command != "history") {
        // The usb backend reads the choice at each open; the other variable must not narrow it.
        const bool port = orvel::platform::LooksLikePortPath(*options_.dongle);
        ::setenv(port ? "ORVEL_DONGLE_PORT" : "ORVEL_DONGLE_SERIAL", options_.dongle->c_str(), 1);
        ::unsetenv(port ? "ORVEL_DONGLE_SERIAL" : "ORVEL_DONGLE_PORT");
    }
    out_.SetProgressLines(options_.progressLines);
    orvel::platform::SetNoticePresenter([this](std::string_view title, std::string_view text) {
        out_.Error(FoldNotice(title, text));
    });
    if (!LoadSettings()) {
        orvel::platform::SetNoticePresenter(nullptr);
        return kExitUsage;
    }
    if (options_.command != "info" &&
        std::string_view(orvel::platform::SelectedBackendName()) == "unknown") {
        const char* named = std::getenv("ORVEL_DONGLE");
        out_.Error(std::string(kTool) + ": ORVEL_DONGLE='" + Printable(named ? named : "") +
                   "' names no backend; use usb or sim");
        orvel::platform::SetNoticePresenter(nullptr);
        return kExitUsage;
    }
    if (options_.checksum) {
        data_.m_ChecksumMode = *options_.checksum;
    }
    if (options_.nad) {
        data_.m_UserNad = static_cast<uint8_t>(*options_.nad);
    }
    if (!options_.hexFile.empty()) {
        data_.m_HexFile = options_.hexFile;
    }

    if (options_.command == "history" || options_.command == "sync") {
        const int code = options_.command == "history" ? RunHistory() : RunSync();
        orvel::platform::SetNoticePresenter(nullptr);
        return code;
    }

    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    clock_gettime(CLOCK_MONOTONIC, &started_);
    record_.time = records::UtcStamp(now);
    record_.runId = records::NewRunId();
    record_.station = options_.station.empty() ? records::HostName() : options_.station;
    record_.meta = options_.meta;
    record_.tool = std::string(kTool) + " " + QUILL_VERSION;
    record_.program = data_.m_VersionBanner;
    record_.library = LibraryBanner();
    record_.command = options_.command;
    record_.backend = orvel::platform::SelectedBackendName();

    int code = kExitOk;
    if (options_.command == "info") {
        code = RunInfo();
    } else if (options_.command == "dongle") {
        code = RunDongle();
    } else if (options_.command == "list") {
        code = RunList();
    } else {
        code = RunSequences();
    }
    code = Conclude(code);
    out_.EndProgress();
    out_.ReportWriteFailures(kTool);
    orvel::platform::SetNoticePresenter(nullptr);
    return code;
}

int Runner::Conclude(int code) {
    const std::string closed =
        openDevices_ == 0 ? "the device is closed" : "the device may still be open";
    if (code == kExitAborted) {
        const std::string where = record_.failedStep ? " during " + *record_.failedStep : "";
        out_.Error(std::string(kTool) + ": aborted" + where + "; " + closed);
    } else if (code != kExitOk) {
        out_.Error(std::string(kTool) + ": " + options_.command + " failed: " + record_.result +
                   " (exit " + std::to_string(code) + ")");
    }
    if (stores_.empty()) {
        return code;
    }
    const orvel::platform::OpenedDevice device = orvel::platform::LastOpenedDevice();
    records::EndRun(record_, started_, device.serial, device.port);
    const records::Delivery delivery = records::Deliver(record_, stores_, OutboxPath(), &Interrupted);
    for (const std::string& line : delivery.lines) {
        out_.Error(std::string(kTool) + ": " + Printable(line));
    }
    if (delivery.failed && code == kExitOk) {
        return kExitRecordFailed;
    }
    return code;
}

std::string Runner::OutboxPath() const {
    return options_.outbox.empty() ? records::DefaultOutbox(data_.m_SettingsFile) : options_.outbox;
}

void Runner::NoDongleHint() {
    if (std::string_view(orvel::platform::SelectedBackendName()) != "usb") {
        return;
    }
    // The backend knows which device it tried and why it failed: that line says more.
    if (const std::string detail = orvel::platform::LastOpenFailureDetail(); !detail.empty()) {
        out_.Error(std::string(kTool) + ": " + Printable(detail));
        return;
    }
    out_.Error(std::string(kTool) +
               ": no dongle. Likely causes: it is not plugged in; no permission for the USB "
               "device (install the udev rule, be in the plugdev group, plug it in again); the "
               "kernel's serial driver ftdi_sio holds it (unload the module or unbind the "
               "device).");
}

int Runner::RunList() {
    std::vector<orvel::platform::UsbDongle> dongles;
    std::string error;
    if (!orvel::platform::ListUsbDongles(true, &dongles, &error)) {
        out_.Error(std::string(kTool) + ": " + Printable(error));
        record_.message = error;
        record_.exitCode = kExitNoDongle;
        record_.result = ResultName(kExitNoDongle);
        return kExitNoDongle;
    }
    if (options_.json) {
        std::string json = "[";
        for (size_t i = 0; i < dongles.size(); ++i) {
            const orvel::platform::UsbDongle& d = dongles[i];
            json += std::string(i == 0 ? "" : ",") + "{\"serial\":" + records::JsonUtf8(d.serial) +
                    ",\"description\":" + records::JsonUtf8(d.description) +
                    ",\"port\":" + records::JsonUtf8(d.port) +
                    ",\"state\":" + records::JsonUtf8(orvel::platform::DongleStateName(d.state)) +
                    "}";
        }
        std::fprintf(io_.out, "%s]\n", json.c_str());
        std::fflush(io_.out);
    } else {
        size_t serialWidth = 6;
        size_t descriptionWidth = 11;
        size_t portWidth = 4;
        for (const auto& d : dongles) {
            serialWidth = std::max(serialWidth, d.serial.size());
            descriptionWidth = std::max(descriptionWidth, d.description.size());
            portWidth = std::max(portWidth, d.port.size());
        }
        const auto row = [&](std::string_view a, std::string_view b, std::string_view c,
                             std::string_view d) {
            std::string line = Printable(a) + std::string(serialWidth + 2 - a.size(), ' ') +
                               Printable(b) + std::string(descriptionWidth + 2 - b.size(), ' ') +
                               Printable(c) + std::string(portWidth + 2 - c.size(), ' ') +
                               std::string(d);
            std::fprintf(io_.out, "%s\n", line.c_str());
        };
        row("Serial", "Description", "Port", "State");
        for (const auto& d : dongles) {
            row(d.serial, d.description, d.port, orvel::platform::DongleStateName(d.state));
        }
        if (dongles.empty()) {
            out_.Error(std::string(kTool) + ": no FTDI device is attached");
        }
        std::fflush(io_.out);
    }
    record_.exitCode = kExitOk;
    record_.result = ResultName(kExitOk);
    return kExitOk;
}

void Runner::KeepImportFigures(const ImportFigures& figures) {
    record_.importedBytes = figures.bytes;
    record_.pages = figures.pages;
    record_.highestAddress = figures.highest;
}

// With a record only: a private copy of the HEX file, its hash into the record.
bool Runner::TakeSnapshot(const std::string& path, std::string* error) {
    if (stores_.empty() || !snapshot_.Take(path, error)) {
        return false;
    }
    record_.hexSha256 = snapshot_.Sha256();
    return true;
}

int Runner::Take(Step sequence, const SequenceResult& result) {
    lastSequence_ = sequence;
    last_ = result;
    if (result.import) {
        KeepImportFigures(*result.import);
    }
    if (result.Ok()) {
        return kExitOk;
    }
    if (result.aborted || Interrupted()) {
        return kExitAborted;
    }
    if (result.stoppedAt == Step::Connect && !result.dongleReady) {
        return kExitNoDongle;
    }
    // A sequence that did not start failed at its own first step.
    return OutcomeOf(result.stoppedAt != Step::None ? result.stoppedAt : sequence).exitCode;
}

void Runner::Finish(int code) {
    record_.exitCode = code;
    record_.result = ResultName(code);
    if (code != kExitOk && lastSequence_ != Step::None) {
        const Step failed = last_.stoppedAt != Step::None ? last_.stoppedAt : lastSequence_;
        record_.failedStep = std::string(StepName(failed));
        if (!last_.errorLine.empty()) {
            record_.message = last_.errorLine;
        }
    }
}

int Runner::RunInfo() {
    namespace hex = orvel::hex;
    const std::string& path = data_.m_HexFile;
    record_.hexFile = path;
    // One reading gives the verdict, the figures, page 0 and, for the record only (it costs more
    // than the rest), the hash: the line describes one version of the file. Nothing here reaches
    // the library's import, and so no device.
    HexFileFacts facts;
    HexFileOptions options;
    options.hash = !stores_.empty();
    options.facts = &facts;
    const HexFileRead read = ReadHexFile(path, options);
    if (read.status == HexFileRead::Status::Interrupted) {
        record_.failedStep = std::string(StepName(Step::Import));
        Finish(kExitAborted);
        return kExitAborted;
    }
    if (!read.sha256.empty()) {
        record_.hexSha256 = read.sha256;
    }
    hex::Refusal refusal = facts.refusal;
    std::string notice;
    if (read.status == HexFileRead::Status::CannotOpen) {
        refusal = hex::Refusal::FileNotExist;
        notice = hex::FileNotExistNotice(path.c_str());
    } else if (read.status == HexFileRead::Status::ReadFailed) {
        refusal = hex::Refusal::ReadFailed;
    }
    const std::string why(hex::RefusalText(refusal));
    if (refusal != hex::Refusal::None) {
        // As the import tells it in the program: a notice, then the status line.
        out_.Error(FoldNotice(hex::kNoticeTitle, notice.empty() ? why : notice));
    }
    out_.Status("File             " + Printable(path));
    int code = kExitOk;
    if (refusal != hex::Refusal::None) {
        const bool readable = read.status == HexFileRead::Status::Read;
        out_.Error(std::string(kTool) + ": import refused: " + Latin1ToUtf8(why) +
                   (readable ? "" : " (" + read.error + ")"));
        record_.message = why;
        record_.failedStep = std::string(StepName(Step::Import));
        code = kExitImportRefused;
    } else {
        const hex::Figures& f = facts.figures;
        const ImportFigures figures{f.highestAddress, f.importedBytes,
                                    static_cast<uint8_t>(std::popcount(f.pages)), f.addressOffset};
        KeepImportFigures(figures);
        const auto [highest, bytes, pages, offset] = figures;
        // Runs of pages as ranges: "0-2 32".
        const auto marked = [&](uint32_t p) { return p < hex::kPageCount && (f.pages >> p) & 1; };
        std::string pageList;
        for (uint32_t p = 0; p < hex::kPageCount; ++p) {
            if (!marked(p)) {
                continue;
            }
            uint32_t last = p;
            while (marked(last + 1)) {
                ++last;
            }
            pageList += " " + std::to_string(p);
            if (last > p) {
                pageList += "-" + std::to_string(last);
            }
            p = last;
        }
        out_.Status("Imported bytes   " + std::to_string(bytes));
        out_.Status("Pages to erase   " + std::to_string(pages) +
                    (pageList.empty() ? std::string() : " (pages" + pageList + ")"));
        out_.Status("Highest address  " + Hex32(highest));
        out_.Status("Address offset   " + Hex32(offset));
        if (highest > kFlashLimit) {
            out_.Error(std::string(kTool) + ": address out of range: " + Hex32(highest) +
                       " exceeds the " + Hex32(kFlashLimit) + " limit; flash refuses this file");
            record_.failedStep = std::string(StepName(Step::RangeCheck));
            code = kExitImportRefused;
        } else {
            out_.Status("Address range    within the " + Hex32(kFlashLimit) + " limit");
        }
        for (uint32_t choice = 0; choice < std::size(kChecksumNames); ++choice) {
            uint32_t word = 0;
            hex::Page0Word(facts.page0.data(), facts.savedWord, choice, &word);
            const uint8_t le[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                                   static_cast<uint8_t>(word >> 16),
                                   static_cast<uint8_t>(word >> 24)};
            const std::string name(kChecksumNames[choice]);
            out_.Status((choice == 0 ? "Page-0 word      " : "                 ") + name +
                        std::string(5 - name.size(), ' ') + Hex32(word) +
                        "  (bytes at 0x7FC: " + HexBytes(le, 4) + ")");
        }
    }
    record_.exitCode = code;
    record_.result = ResultName(code);
    return code;
}

int Runner::RunHistory() {
    const auto store = std::find_if(stores_.begin(), stores_.end(), [](const std::string& s) {
        return records::KindOf(s) != records::StoreKind::JsonLines;
    });
    if (store == stores_.end()) {
        out_.Error(std::string(kTool) +
                   ": history reads a station database or the line's server: name it with --record "
                   "FILE.db, --record postgresql://... or "
                   "QUILL_RECORD" +
                   (stores_.empty() ? "" : " (JSON lines are read with any JSON tool)"));
        return kExitUsage;
    }
    const bool line = records::KindOf(*store) == records::StoreKind::Line;
    const std::string name = Printable(records::StoreName(*store));
    std::string error;
    std::unique_ptr<records::StationDb> station;
    std::unique_ptr<records::LineDb> server;
    if (line) {
        server = records::LineDb::Connect(*store, &error, &Interrupted);
    } else {
        station = records::StationDb::OpenExisting(*store, &error);
    }
    records::Filter filter;
    filter.since = options_.since;
    filter.until = options_.until;
    filter.result = options_.result;
    filter.hexSha256 = options_.hexSha256;
    filter.dongle = options_.dongle;
    if (!options_.station.empty()) {
        filter.station = options_.station;
    }
    const std::string format = !options_.format.empty() ? options_.format
                               : io_.outTerminal        ? "table"
                                                        : "json";
    std::vector<records::Fields> runs;
    if (format == "csv") {
        std::fputs(CsvHeader().c_str(), io_.out);
    }
    const auto row = [&](const records::Fields& f) {
        if (format == "table") {
            runs.push_back(f);
        } else {
            const std::string text = format == "csv" ? CsvLine(f) : records::JsonLine(f);
            std::fputs(text.c_str(), io_.out);
        }
    };
    const bool read = line ? server && server->Query(filter, row, &error)
                           : station && station->Query(filter, row, &error);
    if (!read) {
        out_.Error(std::string(kTool) + ": " + name + " cannot be read: " + Printable(error));
        return kExitRecordFailed;
    }
    if (format == "table") {
        std::fputs(Table(runs).c_str(), io_.out);
    }
    std::fflush(io_.out);
    return kExitOk;
}

int Runner::RunSync() {
    const auto store = std::find_if(stores_.begin(), stores_.end(), [](const std::string& s) {
        return records::KindOf(s) == records::StoreKind::Line;
    });
    if (store == stores_.end()) {
        out_.Error(std::string(kTool) +
                   ": sync forwards to the line's server: name it with --record "
                   "postgresql://... or QUILL_RECORD");
        return kExitUsage;
    }
    const std::string name = records::StoreName(*store);
    const std::string path = OutboxPath();
    std::string error;
    const auto outbox = records::OpenOutbox(path, &error);
    if (!outbox) {
        out_.Error(std::string(kTool) + ": the outbox " + Printable(path) +
                   " cannot be used: " + error);
        return kExitRecordFailed;
    }
    const records::Forwarding f = records::Forward(*outbox, *store, &Interrupted);
    out_.Status("forwarded " + std::to_string(f.forwarded) + " to " + Printable(name) + "; " +
                std::to_string(f.waiting) + " waiting in " + Printable(path));
    if (!f.reached) {
        out_.Error(std::string(kTool) + ": " + Printable(name) +
                   " did not take every run: " + Printable(f.error));
        return kExitRecordFailed;
    }
    return kExitOk;
}

int PollForInterrupt(void* /*context*/, int32_t /*value*/, int32_t /*spare*/) {
    return Interrupted() ? 1 : 0;
}

// The platform's byte trace on standard error while a run talks to the dongle.
class TraceScope {
  public:
    TraceScope(bool on, Console& out) {
        if (on) {
            orvel::platform::SetTraceSink([&out](std::string_view line) { out.Error(line); });
        }
    }
    ~TraceScope() { orvel::platform::SetTraceSink(nullptr); }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
};

int Runner::RunDongle() {
    const TraceScope trace(options_.trace, out_);
    SetCallbacks(nullptr, nullptr, &PollForInterrupt);

    char text[256] = {};
    uint8_t length = 0;
    int code = kExitOk;
    const auto libraryLine = [&] { return "      " + std::string(text, length); };
    out_.Status("  Dongle (" + std::string(orvel::platform::SelectedBackendName()) + ")");
    if (OpenDongle(text, &length) != 0) {
        out_.ErrorLatin1(libraryLine());
        record_.message = std::string(text, length);
        code = Interrupted() ? kExitAborted : kExitNoDongle;
        if (code == kExitNoDongle) {
            NoDongleHint();
        }
    } else if (GetDongleStatus(text, &length) != 0) {
        out_.ErrorLatin1(libraryLine());
        record_.message = std::string(text, length);
        code = Interrupted() ? kExitAborted : kExitNoDongle;
    } else {
        out_.Status("  Status           " + Latin1ToUtf8(std::string_view(text, length)));
        if (DoReadDongleIdent(1, text, &length) == 0) {
            const std::string ident(text, length);
            record_.dongle = UpToZero(ident);
            out_.Status("  Identification   " + Latin1ToUtf8(UpToZero(ident)));
            out_.Status("  Ident bytes      " +
                        HexBytes(reinterpret_cast<const uint8_t*>(ident.data()), ident.size()));
        } else {
            out_.ErrorLatin1("      Can\xB4t read Dongle Ident");
            record_.message = std::string(text, length);
            code = Interrupted() ? kExitAborted : kExitNoDongle;
        }
    }
    SetCallbacks(nullptr, nullptr, nullptr);
    openDevices_ = orvel::platform::OpenDevices();
    if (code != kExitOk) {
        record_.failedStep = "dongle";
    }
    record_.exitCode = code;
    record_.result = ResultName(code);
    return code;
}

int Runner::Connect(DownloadSequences& seq) {
    const int code = Take(Step::Connect, seq.ConnectTarget());
    connected_ = code == kExitOk;
    if (code == kExitNoDongle) {
        NoDongleHint();
    }
    return code;
}

int Runner::Download(DownloadSequences& seq) {
    const SequenceResult result = seq.DownloadImage();
    const int code = Take(Step::Import, result);
    if (code != kExitAborted && result.stoppedAt == Step::Import && record_.hexFile) {
        // The sequence's line says only that the import failed; say why when the tool can tell.
        std::string why;
        const int fd = config::OpenRegularFile(*record_.hexFile, O_RDONLY, &why);
        if (fd >= 0) {
            ::close(fd);
        } else {
            out_.Error(std::string(kTool) + ": cannot read " + Printable(*record_.hexFile) + ": " +
                       why);
        }
    }
    return code;
}

int Runner::RunSequences() {
    if (options_.command == "flash") {
        record_.hexFile = data_.m_HexFile;
        record_.checksum = ChecksumName(data_.m_ChecksumMode);
        // The sequence imports the private copy whose hash goes to the record; every attempt
        // flashes the same copy.
        std::string ignored;
        if (TakeSnapshot(data_.m_HexFile, &ignored)) {
            data_.m_HexFile = snapshot_.Path();
        }
    }
    const RunRecord first = record_;
    for (int attempt = 1;; ++attempt) {
        record_.attempt = attempt;
        const int code = RunAttempt();
        // Only the bus and the target fail in a way that another try may mend.
        const bool retry = code == kExitNoDongle || code == kExitNoTarget ||
                           code == kExitEraseFailed || code == kExitProgramFailed ||
                           code == kExitChecksumFailed || code == kExitTargetCommandFailed;
        if (!retry || attempt >= options_.attempts || Interrupted()) {
            return code;
        }
        Conclude(code);
        out_.Error(std::string(kTool) + ": attempt " + std::to_string(attempt) + " of " +
                   std::to_string(options_.attempts) + " failed; trying again from the connect");
        // Each attempt is a run record of its own (its own run id, time and duration); the attempt
        // number ties them together.
        record_ = first;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        clock_gettime(CLOCK_MONOTONIC, &started_);
        record_.time = records::UtcStamp(now);
        record_.runId = records::NewRunId();
        connected_ = false;
        // A moment for a dongle that was pulled and plugged in again to come back.
        for (int i = 0; i < 10 && !Interrupted(); ++i) {
            ::usleep(100 * 1000);
        }
        if (Interrupted()) {
            return kExitAborted;
        }
    }
}

int Runner::RunAttempt() {
    const bool flashing = options_.command == "flash";

    const TraceScope trace(options_.trace, out_);

    ResetBusyState();
    TerminalView view(out_, options_.yes, io_.answerFd);
    int code = kExitOk;
    {
        DownloadSequences seq(view, data_);
        code = Connect(seq);
        if (code == kExitOk && Interrupted()) {
            code = kExitAborted;
        }
        if (code == kExitOk) {
            if (flashing) {
                code = Download(seq);
                if (code == kExitOk && options_.reset) {
                    // An abort between the two stops the reset before it starts.
                    code = Interrupted() ? Take(Step::Reset, SequenceResult{})
                                         : Take(Step::Reset, seq.ResetTarget());
                }
            } else if (options_.command == "reset") {
                code = Take(Step::Reset, seq.ResetTarget());
            } else if (options_.command == "read-id") {
                code = Take(Step::ReadId, seq.ReadTargetIdentifier());
            }
        }
    }
    openDevices_ = orvel::platform::OpenDevices();

    if (connected_) {
        record_.variant = data_.m_CpuLetter;
        const bool assigned = view.NadAnswer().value_or(false);
        record_.nad = assigned ? int{data_.m_UserNad} : int{kNoUserNad};
    }
    if (data_.m_DongleIdentValid != 0) {
        record_.dongle = UpToZero(data_.m_DongleIdent);
    }
    Finish(code);
    return code;
}

constexpr int kMaxAttempts = 100;
constexpr size_t kMaxDongleName = 64;

bool ParseCount(std::string_view text, int limit, int* n) {
    if (text.empty() || text.size() > 4) {
        return false;
    }
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > limit) {
        return false;
    }
    *n = value;
    return true;
}

// A USB serial or a port path: printable ASCII without blanks or commas, of a sane length.
bool ValidDongleName(std::string_view text) {
    if (text.empty() || text.size() > kMaxDongleName) {
        return false;
    }
    for (const char c : text) {
        if (c <= ' ' || c > '~' || c == ',') {
            return false;
        }
    }
    return true;
}

bool SplitDongleList(std::string_view text, std::vector<std::string>* names, std::string* error) {
    names->clear();
    if (text == "all") {
        names->push_back("all");
        return true;
    }
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        const std::string_view item = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!ValidDongleName(item)) {
            *error = "--dongles takes all, or serials and port paths separated by commas, not '" +
                     Printable(text) + "'";
            return false;
        }
        for (const std::string& seen : *names) {
            if (seen == item) {
                *error = "--dongles names " + std::string(item) + " twice";
                return false;
            }
        }
        names->emplace_back(item);
        if (comma == std::string_view::npos) {
            return true;
        }
        start = comma + 1;
    }
}

} // namespace

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
    Options o;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const auto takeValue = [&]() -> std::optional<std::string> {
            if (value) {
                return value;
            }
            if (i + 1 >= args.size()) {
                *error = "option " + name + " needs a value";
                return std::nullopt;
            }
            return args[++i];
        };
        const auto noValue = [&]() {
            if (value) {
                *error = "option " + name + " takes no value";
                return false;
            }
            return true;
        };
        if (name == "--checksum") {
            const auto v = takeValue();
            if (!v) {
                return false;
            }
            bool known = false;
            for (int mode = 0; mode < 3; ++mode) {
                if (*v == kChecksumNames[mode]) {
                    o.checksum = mode;
                    known = true;
                }
            }
            if (!known) {
                *error = "--checksum takes calc, dev or file, not '" + Printable(*v) + "'";
                return false;
            }
        } else if (name == "--nad") {
            const auto v = takeValue();
            if (!v) {
                return false;
            }
            int nad = 0;
            if (!ParseNad(*v, &nad)) {
                *error = "--nad takes a node address from 0 to 255, not '" + Printable(*v) + "'";
                return false;
            }
            o.nad = nad;
        } else if (name == "--record" || name == "--settings" || name == "--outbox") {
            const auto v = takeValue();
            if (!v) {
                return false;
            }
            if (v->empty()) {
                *error = "option " + name + " needs a file name";
                return false;
            }
            if (name == "--record") {
                o.records.push_back(*v);
            } else {
                (name == "--outbox" ? o.outbox : o.settings) = *v;
            }
        } else if (name == "--station" || name == "--meta" || name == "--result" ||
                   name == "--format") {
            const auto v = takeValue();
            if (!v) {
                return false;
            }
            if (v->empty() || v->size() > kMaxText) {
                *error = "option " + name + " needs a value of 1 to " + std::to_string(kMaxText) +
                         " characters";
                return false;
            }
            if (name == "--station") {
                o.station = *v;
            } else if (name == "--result") {
                o.result = *v;
            } else if (name == "--format") {
                if (*v != "table" && *v != "csv" && *v != "json") {
                    *error = "--format takes table, csv or json, not '" + Printable(*v) + "'";
                    return false;
                }
                o.format = *v;
            } else {
                const size_t eq = v->find('=');
                if (eq == 0 || eq == std::string::npos) {
                    *error = "--meta takes key=value, not '" + Printable(*v) + "'";
                    return false;
                }
                std::string key = v->substr(0, eq);
                std::string text = v->substr(eq + 1);
                // A key given twice keeps its place and takes the later value.
                const auto same = std::find_if(o.meta.begin(), o.meta.end(),
                                               [&](const auto& kv) { return kv.first == key; });
                if (same != o.meta.end()) {
                    same->second = std::move(text);
                } else {
                    o.meta.emplace_back(std::move(key), std::move(text));
                }
            }
        } else if (name == "--since" || name == "--until") {
            const auto v = takeValue();
            if (!v) {
                return false;
            }
            std::string normal;
            if (!records::NormalTime(*v, &normal)) {
                *error = name +
                         " takes a UTC time, 2024-05-01 or 2024-05-01T12:34[:56[.789]], "
                         "not '" +
                         Printable(*v) + "'";
                return false;
            }
            (name == "--since" ? o.since : o.until) = normal;
        } else if (name == "--hex-sha256") {
            const auto v = takeValue();
            if (!v) {
                return false;
            }
            std::string hash = *v;
            for (char& c : hash) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (hash.size() != 64 ||
                hash.find_first_not_of("0123456789abcdef") != std::string::npos) {
                *error = "--hex-sha256 takes 64 hexadecimal digits, not '" + Printable(*v) + "'";
                return false;
            }
            o.hexSha256 = hash;
        } else if (bool* flag = name == "--yes" || name == "-y"     ? &o.yes
                                : name == "--reset"                 ? &o.reset
                                : name == "--quiet" || name == "-q" ? &o.quiet
                                : name == "--trace"                 ? &o.trace
                                                                    : nullptr) {
            if (!noValue()) {
                return false;
            }
            *flag = true;
        } else if (name == "--dongle") {
            const auto v = takeValue();
            if (!v) {
                return false;
            }
            if (!ValidDongleName(*v)) {
                *error = "--dongle takes a USB serial or a port path such as 1-2.3, not '" +
                         Printable(*v) + "'";
                return false;
            }
            o.dongle = *v;
        } else if (name == "--dongles") {
            const auto v = takeValue();
            if (!v) {
                return false;
            }
            if (!SplitDongleList(*v, &o.dongles, error)) {
                return false;
            }
        } else if (name == "--attempts") {
            const auto v = takeValue();
            if (!v) {
                return false;
            }
            int n = 0;
            if (!ParseCount(*v, kMaxAttempts, &n)) {
                *error = "--attempts takes a number from 1 to " + std::to_string(kMaxAttempts) +
                         ", not '" + Printable(*v) + "'";
                return false;
            }
            o.attempts = n;
        } else if (bool* flag2 = name == "--json"             ? &o.json
                                 : name == "--progress-lines" ? &o.progressLines
                                                              : nullptr) {
            if (!noValue()) {
                return false;
            }
            *flag2 = true;
        } else if (name == "--help" || name == "-h" || name == "--version") {
            if (!noValue()) {
                return false;
            }
            (name == "--version" ? o.version : o.help) = true;
        } else {
            *error = "unknown option " + Printable(name);
            return false;
        }
    }
    if (o.help || o.version) {
        // --help wins over anything else on the line; --version stands alone.
        if (o.version && !o.help && !positional.empty()) {
            *error = "unexpected argument '" + Printable(positional.front()) + "'";
            return false;
        }
        *options = o;
        return true;
    }
    if (positional.empty()) {
        *error = "no command given";
        return false;
    }
    o.command = positional[0];
    const CommandInfo* command = FindCommand(o.command);
    if (command == nullptr) {
        *error = "unknown command '" + Printable(o.command) + "'";
        return false;
    }
    if (command->takesFile) {
        if (positional.size() < 2 || positional[1].empty()) {
            *error = o.command + " needs a HEX file";
            return false;
        }
        o.hexFile = positional[1];
    }
    if (positional.size() > (command->takesFile ? 2u : 1u)) {
        *error = "unexpected argument '" + Printable(positional.back()) + "'";
        return false;
    }
    if ((o.checksum || o.reset) && o.command != "flash") {
        *error = std::string(o.checksum ? "--checksum" : "--reset") + " applies to flash only";
        return false;
    }
    // --dongle chooses the dongle of a command that opens one; history opens none and takes it as
    // the filter of the runs shown.
    const bool filters = o.since || o.until || o.result || o.hexSha256 || !o.format.empty();
    if (filters && o.command != "history") {
        *error = "--since, --until, --result, --hex-sha256 and --format apply to history only";
        return false;
    }
    if (!o.meta.empty() && (o.command == "history" || o.command == "sync")) {
        *error = "--meta applies to commands that record a run";
        return false;
    }
    if ((!o.dongles.empty() || o.attempts != 1) && o.command != "flash") {
        *error =
            std::string(o.dongles.empty() ? "--attempts" : "--dongles") + " applies to flash only";
        return false;
    }
    if (!o.dongles.empty() && o.dongle) {
        *error = "--dongle and --dongles exclude each other";
        return false;
    }
    if (o.json && o.command != "list") {
        *error = "--json applies to list only";
        return false;
    }
    if ((o.nad || o.yes) && !command->connects) {
        *error = std::string(o.nad ? "--nad" : "--yes") + " applies to commands that connect";
        return false;
    }
    *options = o;
    return true;
}

std::string HelpText() {
    return R"(Usage: quillmark-cli COMMAND [OPTIONS]

Downloads firmware into a LIN target that runs the boot kernel, through the
USB-LIN dongle, with the same library calls and status lines as Quillmark.

Commands:
  flash FILE.hex   connect, import FILE.hex, check its address range, erase,
                   program and verify the pages it touches, write the page-0
                   checksum word
  connect          connect to the target's boot kernel
  reset            connect, then send the kernel its reset request
  read-id          connect, then read LIN identifier 0 of the target
  dongle           the dongle's status and identification
  info FILE.hex    import figures, pages, highest address and the page-0 word
                   of each checksum choice; touches no device
  history          the recorded runs of a station database, oldest first
  sync             forward the runs waiting in the outbox to the line's server
  list             the attached FTDI devices: USB serial, description, port
                   path, free or busy (--json: one JSON array)

Options:
  --checksum calc|dev|file
                   page-0 word (flash): CRC calculated over page 0, the
                   code-development value 0x16400000, or the word the file
                   holds at 0x7FC; default: the settings (file)
  --nad N          user NAD (0-255) to assign while connecting; 127: none;
                   default: the settings (127)
  --yes, -y        answer Yes to "Should User NAD N assigned ?"; without it
                   the question is asked on a terminal, and answered No
                   when there is none
  --reset          flash: send the reset request after a good download
  --quiet, -q      no status lines, no progress bar; errors still shown
  --record STORE   record the run (repeatable): FILE.db, FILE.sqlite: a row in
                   the station's SQLite database; postgresql://...: the line's
                   server, through the outbox; any other FILE: one JSON line
                   appended; default: QUILL_RECORD
  --outbox FILE    the outbox for the line's server; default: Quillmark-
                   outbox.db beside the settings file
  --station NAME   the station in the record (default: the host name); for
                   history: only that station's runs
  --meta KEY=VALUE a free field of the record (operator, work order);
                   repeatable
  --trace          every byte to and from the dongle, in hex with a time
                   stamp, on standard error
  --dongle SERIAL|PORT
                   use the dongle with this USB serial, or at this port path
                   (1-2.3, as list shows it); default: the first free one
  --dongles all|S1,S2,...
                   flash: the same file through each of these dongles at
                   once, one process each; a summary table at the end
  --attempts N     flash: up to N runs, again from the connect after a
                   failure of the dongle, the bus or the target
  --progress-lines the progress also as lines "@progress PERCENT"
  --settings FILE  read the settings from FILE instead of Quillmark.ini in
                   the settings folder (the tool never writes settings)
  --since TIME, --until TIME
                   history: runs from TIME on, before TIME (UTC,
                   2024-05-01 or 2024-05-01T12:34:56)
  --result TEXT, --hex-sha256 HASH, --dongle SERIAL|PORT
                   history: only runs with that result, file hash, dongle
                   (--dongle chooses the dongle on the other commands)
  --format table|csv|json
                   history: default table on a terminal, else JSON lines
  --help, -h       this text
  --version        versions of the tool, the program and the library

Status lines go to standard output, errors and library messages to standard
error. On a terminal a progress bar redraws in place; redirected output
holds plain lines only. Ctrl-C (also SIGTERM, SIGHUP, SIGQUIT) aborts the
running library call and leaves the device closed; a second one ends the
tool at once. Output that cannot be written (a closed pipe) is dropped and
reported once at the end; it changes neither the run nor its exit code.

Exit codes:
    0  success
    1  the run succeeded but a --record store could not take it (a run
       queued for an unreachable line server is no failure); history
       or sync could not read the store or reach the server
    2  usage error, or the file named by --settings cannot be read
    3  no dongle (not found, no access, or its status is not ready)
    4  no target (no boot kernel answers, or assigning the NAD failed)
    5  import refused (unreadable file, bad record, data at the reserved
       word 0x7F8, or an address beyond 0x20000)
    6  erase failed
    7  programming or verify failed
    8  writing the page-0 checksum word failed
    9  the reset request or the identifier read failed
  130  aborted (Ctrl-C, SIGTERM, SIGHUP or SIGQUIT)
With --dongles: 0 when every target succeeded, 130 after Ctrl-C, otherwise
the lowest exit code of the dongles that failed.

Settings folder: ~/.config/quillmark/ (or $XDG_CONFIG_HOME/quillmark/) when
installed; beside the program in a build folder or in a folder that holds a
Quillmark.ini beside the program.

Environment:
  ORVEL_DONGLE       usb (default) or sim, the simulated bench
  ORVEL_SIM_VARIANT  chip variant of the simulated kernel (0, 1, 2)
  ORVEL_SIM_FLASH    file that keeps the simulated flash across runs
  QUILL_RECORD       the store for --record when none is given
  QUILL_SERVER_TIMEOUT seconds each wait on the line's server may take (10)
  ORVEL_DONGLE_SERIAL, ORVEL_DONGLE_PORT
                     the dongle to use, as --dongle (which wins)
)";
}

int Run(const Options& options, CAppData& data, const Io& io) {
    Runner runner(options, data, io);
    return runner.Run();
}

int Main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    Options options;
    std::string error;
    if (!ParseOptions(args, &options, &error)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kTool.data(), error.c_str(),
                     kTool.data());
        return kExitUsage;
    }
    if (options.help) {
        std::fputs(HelpText().c_str(), stdout);
        return kExitOk;
    }
    if (options.version) {
        theAppData.AssignVersion();
        std::printf("%s %s\nprogram %s\nlibrary %s\n", kTool.data(), QUILL_VERSION,
                    Latin1ToUtf8(theAppData.m_VersionBanner).c_str(),
                    Latin1ToUtf8(LibraryBanner()).c_str());
        return kExitOk;
    }
    // A standard stream closed by the caller (`>&-`) must not hand its number to the next file
    // opened (the record, the simulated flash): lines would land in it.
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
            const int null = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
    Io io;
    io.outTerminal = ::isatty(STDOUT_FILENO) == 1;
    io.answerFd = ::isatty(STDIN_FILENO) == 1 ? STDIN_FILENO : -1;
    if (!options.dongles.empty()) {
        InstallCountingInterruptHandlers();
        return RunGang("/proc/self/exe", args, options, io);
    }
    InstallInterruptHandlers();
    return Run(options, theAppData, io);
}

} // namespace quill::cli
