// What a command's handler gets: its options, the settings, the terminal and the run it belongs
// to; and the pieces several commands share.
#pragma once

#include "cli/Cli.h"
#include "cli/Console.h"
#include "cli/Events.h"
#include "cli/Options.h"
#include "runs/RunProcedure.h"
#include "runs/RunSession.h"
#include "sequences/Sequences.h"

#include <string>
#include <string_view>
#include <vector>

class CAppData;

namespace quill::cli {

inline constexpr std::string_view kTool = "quillmark-cli";

struct CommandContext {
    const Options& options;
    CAppData& data;
    const Io& io;
    Console& out;
    runs::RunSession& session;
    Events& events;
    int openDevices = 0;          // devices left open after the run; 0 once it closed them all
    bool betweenAttempts = false; // the abort came in the pause after an attempt had ended
    runs::RunProcedure* procedure = nullptr; // the run procedure while RunConnected runs it
};

// Latin-1 text of several lines as one UTF-8 line: line breaks and the blanks around them fold
// into one blank.
std::string FoldLines(std::string_view latin1);
// A library message box as one line: "title: text".
std::string FoldNotice(std::string_view title, std::string_view text);

// The cause of a missing dongle as the usb backend knows it, or the likely causes.
void NoDongleHint(CommandContext& context);
// After a refused import: the reason once more where a script reads it, with the format.
void SayImportRefusal(CommandContext& context);

// The platform's byte trace on standard error while a run talks to the dongle.
class TraceScope {
  public:
    TraceScope(bool on, Console& out);
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
};

// The run's end for the terminal and the stores: one line that says how it failed, the record
// delivered to every store. Returns the exit code, 1 when a good run could not be recorded.
int ConcludeRun(CommandContext& context, int code);

// The exit code of what the sequence `sequence` returned; its facts go into the run record.
int TakeStep(CommandContext& context, Step sequence, const SequenceResult& result);

// The steps after the connect of one attempt of a command that connects; the exit code.
using AfterConnect = int (*)(CommandContext& context, DownloadSequences& sequences);
// Connects and runs `after` (nullptr: nothing more), up to --attempts times, through the run
// procedure (context.procedure meanwhile).
int RunConnected(CommandContext& context, AfterConnect after);

// The fields of a run's start event: command, attempt, file with its hash, format and pages,
// the dongle asked for.
Json StartFields(CommandContext& context);

// The library's version banner.
std::string LibraryBanner();

} // namespace quill::cli
