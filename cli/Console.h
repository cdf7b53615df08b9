// Everything the tool prints goes through here: status lines on standard output, errors, notices
// and the trace on standard error, and on a terminal a progress bar that redraws in place on the
// last line. Redirected output gets plain lines only, never a carriage return.
#pragma once

#include "sequences/LineKind.h"

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace quill::cli {

// Latin-1 bytes (the library's and the sequences' texts) as UTF-8. Control characters (C0, DEL,
// C1) become '?', so bytes from a device cannot steer the terminal.
std::string Latin1ToUtf8(std::string_view latin1);
// UTF-8 text from outside (a path, a record's field, a device's string) with control characters,
// C0, DEL and C1 (also a lone byte 0x80..0x9F), replaced by '?'.
std::string Printable(std::string_view text);

class Console {
  public:
    // `barAllowed`: standard output is a terminal that may show the progress bar.
    Console(std::FILE* out, std::FILE* err, bool barAllowed, bool quiet);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // With --json: standard output takes the events alone, and the lines for people go to
    // standard error (`out` and `err` are both standard error then).
    void SetEventStream(std::FILE* events) { events_ = events; }
    // One event's line, on the event stream.
    void Event(std::string_view line);
    // Sees every line for people (not the trace), with its kind ("plain", "success", "error",
    // "notice"), whether it is shown or not.
    using LineSink = std::function<void(std::string_view kind, std::string_view utf8)>;
    void SetLineSink(LineSink sink) { lineSink_ = std::move(sink); }

    // Texts are UTF-8 unless the name says Latin-1.
    void Status(std::string_view text, LineKind kind = LineKind::Plain); // output, unless quiet
    void StatusLatin1(std::string_view latin1, LineKind kind = LineKind::Plain) {
        Status(Latin1ToUtf8(latin1), kind);
    }
    void Error(std::string_view text); // standard error, always
    void ErrorLatin1(std::string_view latin1) { Error(Latin1ToUtf8(latin1)); }
    // A message box of the library, folded into one line: standard error, always.
    void Notice(std::string_view text);
    // A line of the byte trace: standard error, and never an event.
    void Trace(std::string_view text);
    // A warning beside a command's answer: standard error, never an event, so the answer on
    // standard output stays whole under --json.
    void Warning(std::string_view text) { WriteLine(err_, text); }
    // A prompt on standard error without a line end; the bar stays hidden until the next line.
    void Prompt(std::string_view text);
    // The prompt got its answer; `lineEnded`: the answer's line end is on the screen already.
    void EndPrompt(bool lineEnded);

    void SetProgress(int lower, int upper, int position);
    // The same with what the bar shows beside its cells (empty: the percentage alone), drawn once:
    // a bar drawn between the two would show the new cells beside the old figures. With a text
    // the bar shows at its lower end too: a phase began (its first page is under way).
    void SetProgress(int lower, int upper, int position, std::string text);
    // A line of progress, for output that shows no bar: on the output for people, unless quiet,
    // and never an event (the progress events carry the figures).
    void ProgressLine(std::string_view text);
    // Takes the bar off the screen for good (end of run).
    void EndProgress();

    // Bytes as they are on the output for people (a gang's rows, redrawn in place).
    void Write(std::string_view bytes) { Put(out_, bytes); }
    // A command's answer (history's runs, report's page) on standard output: the event stream
    // under --json, else the output for people; also when quiet.
    void Output(std::string_view bytes) { Put(events_ != nullptr ? events_ : out_, bytes); }

    // Once `stop` says so, a write that a reader has stopped taking (a full pipe) gives up after
    // a moment and the stream is failed, so a stop ends the run and its record is written.
    // Without it a write waits for the reader as long as it takes.
    void SetStop(bool (*stop)()) { stop_ = stop; }

    // Writes that failed (a closed pipe, a full disk) are dropped and the run goes on; this says
    // so once, on the stream that still works, with what became of the run, and is called at the
    // end of the run.
    void ReportWriteFailures(std::string_view tool,
                             std::string_view consequence = "the run went on");
    bool WriteFailed() const { return outErrno_ != 0 || errErrno_ != 0; }
    // Standard output (the lines for people, or the events) could not be written.
    bool OutputFailed() const { return outErrno_ != 0; }

    bool Quiet() const { return quiet_; }
    bool BarAllowed() const { return barAllowed_; }

  private:
    void HideBar();
    void DrawBar();
    void WriteLine(std::FILE* stream, std::string_view text);
    // Writes and flushes; after a failure the stream is left alone for the rest of the run.
    void Put(std::FILE* stream, std::string_view bytes);

    std::FILE* out_;
    std::FILE* err_;
    bool barAllowed_;
    bool quiet_;
    bool barShown_ = false;   // the bar is on the screen now
    bool barWanted_ = false;  // a progress is under way
    bool promptOpen_ = false; // a prompt waits for its answer on the current line
    std::FILE* events_ = nullptr;
    LineSink lineSink_;
    int lower_ = 0;
    int upper_ = 0;
    int position_ = 0;
    std::string text_;                       // beside the cells
    std::string drawn_;                      // the bar as last drawn
    int outErrno_ = 0;                       // the first failed write to out_, or 0
    int errErrno_ = 0;                       // the same for err_
    bool outSaid_ = false, errSaid_ = false; // ReportWriteFailures told of them
    bool (*stop_)() = nullptr;
};

// Writes all of `bytes` to `stream`; 0, or the errno of the failure (kStoppedReader: `stop` asked
// for an end and the reader took nothing for a moment).
inline constexpr int kStoppedReader = -1;
int WriteAll(std::FILE* stream, std::string_view bytes, bool (*stop)());

} // namespace quill::cli
