/*
 * Runs the part that connecting commands share and turns its outcome into terminal lines, events,
 * a delivered record and an exit code. RunConnected builds a run procedure over a CliFront and has
 * it call RunAttempt, which connects and then runs the command's own steps. The front's callbacks
 * bring the procedure's news back to the console and to ConcludeRun. CommandContext carries the
 * shared state: RunAttempt and RunConnected leave openDevices and betweenAttempts in it, and
 * ConcludeRun words its verdict from them.
 */
#include "cli/CommandContext.h"

#include "Orvel_Core.h"
#include "cli/Interrupt.h"
#include "cli/TerminalView.h"
#include "config/AppData.h"
#include "hex/Firmware.h"
#include "platform/DongleChoice.h"
#include "platform/Driver.h"
#include "platform/Gate.h"

namespace quill::cli {

// A blank is only remembered when seen and written before the next visible character, so leading
// and trailing blanks vanish: " a\r\n b " becomes "a b". Converting byte by byte is sound because
// a Latin-1 character is exactly one byte.
std::string FoldLines(std::string_view latin1) {
    std::string line;
    bool blank = false;
    for (const char c : latin1) {
        if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
            blank = true;
            continue;
        }
        if (blank && !line.empty()) {
            line.push_back(' ');
        }
        blank = false;
        line += Latin1ToUtf8(std::string_view(&c, 1));
    }
    return line;
}

std::string FoldNotice(std::string_view title, std::string_view text) {
    return Latin1ToUtf8(title) + ": " + FoldLines(text);
}

std::string LibraryBanner() {
    char text[256] = {};
    uint8_t length = 0;
    // The length comes back as a uint8_t, at most 255, so it cannot reach past the 256-byte
    // buffer.
    GetDLLInfo(text, &length);
    return std::string(text, length);
}

// Prints nothing unless the usb backend is selected, since both messages are about a USB device.
void NoDongleHint(CommandContext& context) {
    if (std::string_view(orvel::platform::SelectedBackendName()) != "usb") {
        return;
    }
    // The backend knows which device it tried and why it failed: that line says more.
    if (const std::string detail = orvel::platform::LastOpenOutcome().line; !detail.empty()) {
        context.out.Error(std::string(kTool) + ": " + Printable(detail));
        return;
    }
    context.out.Error(std::string(kTool) +
                      ": no dongle. Likely causes: it is not plugged in; no permission for the USB "
                      "device (install the udev rule, be in the plugdev group, plug it in again); "
                      "the kernel's serial driver ftdi_sio holds it (unload the module or unbind "
                      "the device).");
}

void SayImportRefusal(CommandContext& context) {
    const runs::RunSession::InputRefusal& refusal = context.session.Refusal();
    if (refusal.reason.empty()) {
        return;
    }
    // The two texts differ in encoding: the input's own refusal is Latin-1 and may span lines, so
    // FoldLines converts it, while the session's reason goes through Printable, which keeps UTF-8
    // and masks control characters.
    const runs::Input& input = context.session.TakenInput();
    context.out.Error(std::string(kTool) + ": " +
                      (input.Refused()
                           ? "import refused: " + FoldLines(input.Refusal()) + " (" +
                                 std::string(orvel::hex::FormatName(input.Format())) + ")"
                           : Printable(refusal.reason)));
}

// Every key is set whatever is known, with null for a missing value, so a reader of the event can
// rely on the same fields. Without a firmware file, the file, sha256, format and pages fields are
// null unless noted otherwise in the facts.
Json StartFields(CommandContext& context) {
    const records::RunRecord& record = context.session.Record();
    Json f;
    f["command"] = context.options.command;
    f["attempt"] = record.attempt;
    f["backend"] = record.backend;
    f["station"] = record.station;
    StartFacts facts;
    if (!context.options.hexFile.empty()) {
        if (record.pages) {
            // info: its one reading of the file gave them already.
            facts.file = context.options.hexFile;
            facts.pages = static_cast<int>(*record.pages);
        } else {
            // The facts are read from the session's input path, which may be a private copy, but
            // carry the name the user gave. An empty path means there is no such copy to read, so
            // the named file itself is used.
            const std::string& input = context.session.InputPath();
            facts = ReadStartFacts(context.options.hexFile,
                                   input.empty() ? context.options.hexFile : input);
        }
        if (record.hexSha256) {
            facts.sha256 = record.hexSha256; // of the file named, as the record has it
        }
        // The private copy of an S-record, ELF or binary file is Intel HEX: name what was given.
        if (record.inputFormat) {
            facts.format = record.inputFormat;
        }
    }
    const auto value = [](const auto& optional) {
        return optional ? Json(*optional) : Json(nullptr);
    };
    f["file"] = value(facts.file);
    f["sha256"] = value(facts.sha256);
    f["format"] = value(facts.format);
    f["pages"] = value(facts.pages);
    f["checksum"] = value(record.checksum);
    Json dongle = nullptr;
    if (context.options.dongle) {
        const orvel::platform::DongleChoice choice =
            orvel::platform::DongleChoiceFromText(*context.options.dongle);
        // A choice by serial alone gives a null port, and one by port alone a null serial.
        dongle = {{"serial", choice.serial.empty() ? Json(nullptr) : Json(choice.serial)},
                  {"port", choice.port.empty() ? Json(nullptr) : Json(choice.port)}};
    }
    f["dongle"] = dongle;
    Json meta = Json::object();
    for (const auto& [key, v] : record.meta) {
        meta[key] = v;
    }
    f["meta"] = meta;
    return f;
}

TraceScope::TraceScope(bool on, Console& out) {
    if (on) {
        // The sink holds a reference to the console, so the scope must end before the console
        // does.
        orvel::platform::SetTraceSink([&out](std::string_view line) { out.Trace(line); });
    }
}

// Clears the sink even when the scope was made with tracing off.
TraceScope::~TraceScope() {
    orvel::platform::SetTraceSink(nullptr);
}

namespace {

// The terminal's side of the run procedure: its lines on standard error, Ctrl-C as the abort.
class CliFront : public runs::RunFront {
  public:
    explicit CliFront(CommandContext& context) : context_(context) {}
    bool AbortAsked() override { return Interrupted(); }
    void NoDongle() override { NoDongleHint(context_); }
    void TargetRefused(const std::string& why) override { Say(why); }
    void UnitRefused(const std::string& why) override { Say(why); }
    // An abort during the import is no refusal; ConcludeRun reports it instead.
    void Downloaded(const SequenceResult& result, int code) override {
        if (code != kExitAborted && result.stoppedAt == Step::Import) {
            SayImportRefusal(context_);
        }
    }
    void StoreLine(const std::string& line) override { Say(line); }
    void Retrying(int attempt, int attempts) override {
        context_.out.Error(std::string(kTool) + ": attempt " + std::to_string(attempt) + " of " +
                           std::to_string(attempts) + " failed; trying again from the connect");
    }
    void AttemptEnded(int code) override { ConcludeRun(context_, code); }
    void NextAttempt() override { context_.events.NextAttempt(); }

  private:
    void Say(const std::string& line) {
        context_.out.Error(std::string(kTool) + ": " + Printable(line));
    }
    CommandContext& context_;
};

} // namespace

int ConcludeRun(CommandContext& context, int code) {
    // An attempt's record is delivered once, when the attempt ends: an abort in the pause before
    // the next attempt adds no record of a run that never started.
    const bool delivered = context.session.Committed();
    // False for a record already committed and for a session that records nothing; the verdict
    // below is still printed in both cases.
    const bool deliver = !delivered && context.session.Recording();
    records::Delivery delivery;
    if (deliver) {
        // context.procedure is null outside RunConnected, so delivery uses a front and procedure
        // of its own over the same session.
        CliFront front(context);
        delivery = runs::RunProcedure(context.session, front).Deliver(true, &Interrupted);
    }
    // The verdict comes last, where a line engineer looks for it, after what the stores said.
    const records::RunRecord& record = context.session.Record();
    const std::string closed =
        context.openDevices == 0 ? "the device is closed" : "the device may still be open";
    if (code == kExitAborted) {
        // The pause is tested first, because the record may still name the failed step of the
        // attempt that has already ended.
        const std::string where = context.betweenAttempts ? " before the next attempt"
                                  : record.failedStep     ? " during " + *record.failedStep
                                                          : "";
        context.out.Error(std::string(kTool) + ": aborted" + where + "; " + closed);
    } else if (code != kExitOk) {
        // The cause tells a fixture's fault (a dongle lost) from a unit's (a verify mismatch).
        const std::string cause = record.cause ? ": " + *record.cause : "";
        context.out.Error(std::string(kTool) + ": " + context.options.command +
                          " failed: " + std::string(runs::ResultName(code)) + cause + " (exit " +
                          std::to_string(code) + ")");
    }
    if (!deliver) {
        // The event alone needs the ended run: without --json nobody reads it.
        if (!delivered && context.events.On()) {
            context.events.Result(context.session.Ended(), nullptr, code);
        }
        return code;
    }
    // Only a good run's code is replaced; a failed run keeps the code of its own failure. The
    // verdict above was chosen with the run's code, so it does not mention a failed delivery.
    if (delivery.failed && code == kExitOk) {
        code = kExitRecordFailed;
    }
    context.events.Result(context.session.Record(), &delivery, code);
    return code;
}

int TakeStep(CommandContext& context, Step sequence, const SequenceResult& result) {
    return context.session.Take(sequence, result, Interrupted()).exitCode;
}

namespace {

// One attempt from a fresh view and fresh sequences. It needs context.procedure set, which
// RunConnected does before the procedure calls it; `after` runs only when the connect returned
// kExitOk.
int RunAttempt(CommandContext& context, AfterConnect after) {
    const TraceScope trace(context.options.trace, context.out);
    ResetBusyState();
    TerminalView view(context.out, context.options.yes, context.io.answerFd, &context.events);
    view.SetQuestionNad(context.data.m_UserNad);
    int code = kExitOk;
    {
        DownloadSequences sequences(view, context.data);
        sequences.SetImportFile(context.session.InputPath(), context.session.Refusal().notice,
                                context.session.Refusal().reason);
        code = context.procedure->Connect(sequences);
        if (code == kExitOk && after != nullptr) {
            code = after(context, sequences);
        }
    }
    // Counted after the inner block has destroyed the sequences, so that anything their destructor
    // releases no longer counts as open.
    context.openDevices = orvel::platform::OpenDevices();
    return code;
}

} // namespace

int RunConnected(CommandContext& context, AfterConnect after) {
    CliFront front(context);
    runs::RunProcedure procedure(context.session, front);
    // Points at a local, so it is valid only during Attempts and is cleared before this function
    // returns.
    context.procedure = &procedure;
    const int code =
        procedure.Attempts(context.options.attempts, [&] { return RunAttempt(context, after); });
    context.procedure = nullptr;
    // Known only once Attempts has returned, so a ConcludeRun called from AttemptEnded does not
    // see it yet; the call that Run makes after the command does.
    context.betweenAttempts = procedure.AbortedBetweenAttempts();
    return code;
}

} // namespace quill::cli
