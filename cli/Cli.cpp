#include "cli/Cli.h"

#include "base/OwnPlace.h"
#include "base/Process.h"
#include "base/SafeOpen.h"
#include "base/Terminal.h"

#include "Orvel_Core.h"
#include "cli/CommandContext.h"
#include "cli/Console.h"
#include "cli/Gang.h"
#include "cli/Interrupt.h"
#include "config/AppData.h"
#include "config/SettingsFile.h"
#include "platform/DongleChoice.h"
#include "platform/Driver.h"
#include "platform/Notice.h"
#include "runs/Patch.h"
#include "runs/Setup.h"

#include <cerrno>
#include <cstdlib>

#ifndef QUILL_VERSION
#define QUILL_VERSION "0"
#endif

namespace quill::cli {
namespace {

bool LoadSettings(const Options& options, CAppData& data, Console& out) {
    data.AssignVersion();
    data.AssignProgramDir();
    data.AssignDefaults();
    data.AssignSettingsFile();
    const bool named = !options.settings.empty();
    if (named) {
        data.m_SettingsFile = options.settings;
    }
    // Read only: the tool never writes the settings file or the listing beside it.
    std::string why;
    std::FILE* in = base::OpenRegularForReading(data.m_SettingsFile, &why);
    if (in == nullptr) {
        const bool missing = errno == ENOENT;
        if (named || !missing) {
            out.Error(std::string(kTool) + ": cannot read the settings file " +
                      Printable(data.m_SettingsFile) + ": " + why);
            return !named; // beside the program: the defaults, as for a damaged one
        }
        return true; // no settings file yet: the defaults
    }
    const config::LoadResult loaded = config::ReadSettings(in, data);
    std::fclose(in);
    if (!loaded.Complete()) {
        // A file asked for by name must be the one used: defaults in its place would flash
        // with settings nobody chose.
        out.Error(std::string(kTool) + ": the settings file " + Printable(data.m_SettingsFile) +
                  " is damaged at item " + std::to_string(loaded.itemsRead + 1) +
                  (named ? "" : "; that item and the ones after it keep their defaults"));
        return !named;
    }
    if (loaded.runs == config::RunSection::Damaged) {
        out.Error(std::string(kTool) + ": the settings file " + Printable(data.m_SettingsFile) +
                  " is damaged in its run settings" +
                  (named ? ""
                         : "; the station, record store, serial reading and expected target "
                           "keep their defaults"));
        return !named;
    }
    return true;
}

// The options' choices; what they leave open the environment and then the settings give. A
// recipe's target and serial reading hold as it has them.
runs::RunSetup SetupOf(const Options& options, const CAppData& data, bool recipe) {
    runs::RunChoices choices;
    choices.tool = std::string(kTool) + " " + QUILL_VERSION;
    choices.command = options.command;
    if (!options.station.empty()) {
        choices.station = options.station;
    }
    choices.meta = options.meta;
    if (recipe || !options.expectTarget.empty()) {
        choices.expectTarget = options.expectTarget;
    }
    if (recipe || options.readSerial) {
        choices.readSerial = options.readSerial;
    }
    choices.unit = options.unit;
    choices.batch = options.batch;
    choices.stores = options.records;
    choices.outbox = options.outbox;
    return runs::MakeRunSetup(data, std::move(choices));
}

// The notice presenter for the length of one run.
class NoticeScope {
  public:
    explicit NoticeScope(Console& out) {
        orvel::platform::SetNoticePresenter([&out](std::string_view title, std::string_view text) {
            out.Notice(FoldNotice(title, text));
        });
    }
    ~NoticeScope() { orvel::platform::SetNoticePresenter(nullptr); }
    NoticeScope(const NoticeScope&) = delete;
    NoticeScope& operator=(const NoticeScope&) = delete;
};

} // namespace

namespace {

// The run as the recipe fixes it: its firmware, choices and the fields of its record.
int RunWith(const Options& options, const runs::Recipe* recipe, CAppData& data, const Io& io);

} // namespace

int Run(const Options& given, CAppData& data, const Io& io) {
    if (given.recipe.empty()) {
        return RunWith(given, nullptr, data, io);
    }
    runs::Recipe recipe;
    std::string error;
    if (!runs::ReadRecipe(given.recipe, &recipe, &error)) {
        std::fprintf(io.err, "%s: %s\n", kTool.data(), Printable(error).c_str());
        return kExitUsage;
    }
    for (const runs::PatchPlace& patch : recipe.patches) {
        if (patch.value == runs::PatchValue::Unit && given.unit.empty() && !recipe.readSerial) {
            std::fprintf(io.err,
                         "%s: the recipe %s writes the unit's serial (line %d): scan it with "
                         "--unit, or read it with read_serial = true in [target]\n",
                         kTool.data(), Printable(given.recipe).c_str(), patch.line);
            return kExitUsage;
        }
    }
    Options options = given;
    options.hexFile = recipe.firmware;
    options.base = recipe.base;
    options.expectTarget = recipe.expectTarget;
    options.readSerial = recipe.readSerial;
    options.checksum = recipe.checksum;
    options.attempts = recipe.attempts;
    options.reset = recipe.reset;
    return RunWith(options, &recipe, data, io);
}

namespace {

int RunWith(const Options& options, const runs::Recipe* recipe, CAppData& data, const Io& io) {
    const Command* command = FindCommand(options.command);
    if (command == nullptr) {
        return kExitUsage; // ParseOptions refuses it first
    }
    if (options.dongle && options.command != "history") {
        // In place of the environment's choice, for every open of this run.
        orvel::platform::SetDongleChoice(orvel::platform::DongleChoiceFromText(*options.dongle));
    }
    // With --json standard output is the events' alone; the lines for people go to standard
    // error, without a bar (a terminal there may be shared with the events).
    Console out(options.json ? io.err : io.out, io.err, io.outTerminal && !options.json,
                options.quiet);
    // A reader that stopped taking the output must not keep a stopped run from its end.
    out.SetStop(&Interrupted);
    Events events(options.json, [&out](std::string_view line) { out.Event(line); });
    if (options.json) {
        out.SetEventStream(io.out);
        out.SetLineSink(
            [&events](std::string_view kind, std::string_view text) { events.Line(kind, text); });
    }
    const NoticeScope notices(out);
    if (!LoadSettings(options, data, out)) {
        return kExitUsage;
    }
    if (options.command != "info" &&
        std::string_view(orvel::platform::SelectedBackendName()) == "unknown") {
        const char* named = std::getenv("ORVEL_DONGLE");
        out.Error(std::string(kTool) + ": ORVEL_DONGLE='" + Printable(named ? named : "") +
                  "' names no backend; use usb or sim");
        return kExitUsage;
    }
    if (options.checksum) {
        data.m_ChecksumMode = *options.checksum;
    }
    if (options.nad) {
        data.m_UserNad = static_cast<uint8_t>(*options.nad);
    }
    if (!options.hexFile.empty()) {
        data.m_HexFile = options.hexFile;
    }
    runs::RunSetup setup = SetupOf(options, data, recipe != nullptr);
    if (recipe != nullptr) {
        runs::TakeRecipe(setup, *recipe, data.m_SettingsFile);
    }
    // The outbox holds each waiting run for one server: a second server would be told it has a
    // run it never got.
    std::string server;
    for (const std::string& store :
         command->recordsRun ? setup.stores : std::vector<std::string>{}) {
        if (records::KindOf(store) != records::StoreKind::Line) {
            continue;
        }
        if (!server.empty() && records::ServerKey(store) != server) {
            out.Error(std::string(kTool) + ": --record names two line servers (" + server + ", " +
                      records::ServerKey(store) + "); a run is recorded on one line server");
            return kExitUsage;
        }
        server = records::ServerKey(store);
    }
    // The start event names the hash of the bytes the import reads.
    setup.hashInput = options.json || recipe != nullptr;
    runs::RunSession session(std::move(setup));
    CommandContext context{options, data, io, out, session, events};
    // list answers with its JSON array alone; history and sync are no runs.
    if (command->recordsRun && options.command != "list") {
        events.AttachRun(&session, [&context] { return StartFields(context); });
    }
    int code = command->run(context);
    if (command->recordsRun) {
        code = ConcludeRun(context, code);
        // The stream ends as a gang's does: a script reads one summary whatever it ran.
        events.Summary(code);
    }
    out.EndProgress();
    out.ReportWriteFailures(kTool);
    return code;
}

} // namespace

int Main(int argc, char** argv) {
    // In UTF-8 on every system: a firmware path with non-ASCII letters must still open.
    std::vector<std::string> args = base::ProgramArguments(argc, argv);
    if (!args.empty()) {
        args.erase(args.begin());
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
    base::OpenMissingStandardStreams();
    Io io;
    io.outTerminal = base::IsTerminal(base::kStandardOutput);
    io.answerFd = base::IsTerminal(base::kStandardInput) ? base::kStandardInput : -1;
    if (!options.dongles.empty() && !options.recipe.empty()) {
        // A recipe the gang cannot follow is said once, not by each of its processes.
        runs::Recipe recipe;
        if (!runs::ReadRecipe(options.recipe, &recipe, &error)) {
            std::fprintf(stderr, "%s: %s\n", kTool.data(), Printable(error).c_str());
            return kExitUsage;
        }
    }
    if (!options.dongles.empty()) {
        InstallCountingInterruptHandlers();
        // The gang's runs share one batch id, so its records say they belong together.
        Options gang = options;
        if (gang.batch.empty()) {
            gang.batch = records::NewRunId();
        }
        return RunGang(base::OwnProgramForChildren(), gang, io);
    }
    InstallInterruptHandlers();
    return Run(options, theAppData, io);
}

} // namespace quill::cli
