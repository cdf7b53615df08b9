#include "cli/Console.h"

#include "base/Files.h"
#include "base/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quill::cli {
namespace {

constexpr int kBarCells = 40;

using base::IsControl;

} // namespace

std::string Latin1ToUtf8(std::string_view latin1) {
    return base::Latin1ToUtf8(latin1, base::Latin1Controls::Masked);
}

std::string Printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        char32_t cp = 0;
        const size_t n = base::Utf8Sequence(text, at, &cp);
        if (n == 0) {
            // A byte outside UTF-8 stays as it was, unless a Latin-1 terminal would take it for
            // a C1 control.
            out.push_back(IsControl(c) ? '?' : static_cast<char>(c));
            ++at;
            continue;
        }
        // C0, DEL and C1, whether as one byte or in UTF-8 (C2 80 to C2 9F).
        if (cp < 0x100 && IsControl(static_cast<unsigned char>(cp))) {
            out.push_back('?');
        } else {
            out.append(text.substr(at, n));
        }
        at += n;
    }
    return out;
}

Console::Console(std::FILE* out, std::FILE* err, bool barAllowed, bool quiet)
    : out_(out), err_(err), barAllowed_(barAllowed && !quiet), quiet_(quiet) {}

// The bar is wiped through out_, so the streams must still be open when the console is destroyed.
Console::~Console() {
    EndProgress();
}

int WriteAll(std::FILE* stream, std::string_view bytes, bool (*stop)(), int graceMs) {
    const int fd = ::fileno(stream);
    if (fd < 0) {
        errno = 0;
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size();
        return std::fflush(stream) == 0 && written ? 0 : errno != 0 ? errno : EIO;
    }
    // Bytes another writer left in the stream's buffer go first.
    if (std::fflush(stream) != 0) {
        return errno != 0 ? errno : EIO;
    }
    // The signal handlers restart a write, so a write blocked on a reader that stopped would
    // never see the stop: wait for room in slices instead, and write no more than a pipe takes
    // at once when it has room (PIPE_BUF).
    constexpr int kSliceMs = 50;
    // A file on disk never waits for a reader: written whole. A pipe takes 4096 bytes at once
    // (PIPE_BUF) when it has room at all.
    const size_t most = base::IsDiskFile(fd) ? bytes.size() : 4096;
    int stoppedFor = 0;
    for (size_t done = 0; done < bytes.size();) {
        const int ready = base::WaitForRoom(fd, kSliceMs);
        if (ready < 0 && errno != EINTR) {
            return errno;
        }
        if (ready <= 0) {
            if (stop != nullptr && stop()) {
                stoppedFor += kSliceMs;
                if (stoppedFor >= graceMs) {
                    return kStoppedReader;
                }
            }
            continue;
        }
        const long long n =
            base::WriteSome(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, most));
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

void Console::Put(std::FILE* stream, std::string_view bytes) {
    int& failure = stream == err_ ? errErrno_ : outErrno_;
    if (failure != 0) {
        return;
    }
    // A reader that took nothing after the stop is given its moment once: the other stream often
    // goes to the same pipe (2>&1).
    failure = WriteAll(stream, bytes, stop_, stoppedReader_ ? 0 : kStopGraceMs);
    stoppedReader_ = stoppedReader_ || failure == kStoppedReader;
}

void Console::ReportWriteFailures(std::string_view tool, std::string_view consequence) {
    const auto report = [&](std::FILE* to, int failure, bool& said, const char* name) {
        if (failure != 0 && !said) {
            said = true;
            const std::string why = failure == kStoppedReader
                                        ? std::string("its reader took nothing more after the stop")
                                        : std::strerror(failure);
            Put(to, std::string(tool) + ": " + name + " could not be written (" + why + "); " +
                        std::string(consequence) + "\n");
        }
    };
    report(err_, outErrno_, outSaid_, "standard output");
    report(out_, errErrno_, errSaid_, "standard error");
}

void Console::WriteLine(std::FILE* stream, std::string_view text) {
    HideBar();
    if (promptOpen_) {
        // An answered prompt ends its own line; a line arriving meanwhile starts a new one.
        Put(err_, "\n");
        promptOpen_ = false;
    }
    std::string line(text);
    line.push_back('\n');
    Put(stream, line);
    // A finished bar does not follow the lines below it.
    if (position_ < upper_) {
        DrawBar();
    }
}

void Console::Event(std::string_view line) {
    if (events_ != nullptr) {
        Put(events_, line);
    }
}

void Console::Status(std::string_view text, LineKind kind) {
    if (lineSink_) {
        lineSink_(kind == LineKind::Success ? "success" : "plain", text);
    }
    if (!quiet_) {
        WriteLine(out_, text);
    }
}

void Console::Error(std::string_view text) {
    if (lineSink_) {
        lineSink_("error", text);
    }
    WriteLine(err_, text);
}

void Console::Notice(std::string_view text) {
    if (lineSink_) {
        lineSink_("notice", text);
    }
    WriteLine(err_, text);
}

void Console::Trace(std::string_view text) {
    WriteLine(err_, text);
}

void Console::Prompt(std::string_view text) {
    HideBar();
    Put(err_, text);
    // While this is set DrawBar does nothing, so progress arriving meanwhile cannot overwrite the
    // line the answer is typed on.
    promptOpen_ = true;
}

void Console::EndPrompt(bool lineEnded) {
    if (promptOpen_ && !lineEnded) {
        Put(err_, "\n");
    }
    promptOpen_ = false;
    DrawBar();
}

// A wanted bar has upper above lower, which keeps the span that DrawBar divides by above zero.
// This form leaves text_ as it was.
void Console::SetProgress(int lower, int upper, int position) {
    lower_ = lower;
    upper_ = upper;
    position_ = position;
    // The sequences park the bar at its lower end between phases: no bar then.
    barWanted_ = upper > lower && position > lower;
    if (!barWanted_) {
        HideBar();
        return;
    }
    DrawBar();
}

void Console::SetProgress(int lower, int upper, int position, std::string text) {
    text_ = std::move(text);
    if (!text_.empty() && upper > lower && position <= lower) {
        lower_ = lower;
        upper_ = upper;
        position_ = lower;
        barWanted_ = true;
        DrawBar();
        return;
    }
    SetProgress(lower, upper, position);
}

void Console::ProgressLine(std::string_view text) {
    if (!quiet_) {
        WriteLine(out_, text);
    }
}

void Console::EndProgress() {
    // Cleared before hiding, so that later lines do not bring the bar back through WriteLine.
    barWanted_ = false;
    HideBar();
}

void Console::HideBar() {
    if (!barShown_) {
        return;
    }
    // Blanks over the bar rather than an erase sequence: works on any terminal.
    Put(out_, "\r" + std::string(drawn_.size(), ' ') + "\r");
    barShown_ = false;
}

void Console::DrawBar() {
    if (!barAllowed_ || !barWanted_ || promptOpen_) {
        return;
    }
    const long span = static_cast<long>(upper_) - lower_;
    // Clamped so that a position outside the range cannot give a negative count of dots. From 0 to
    // 200, position 50 gives 10 cells and 25%; position 199 rounds down to 39 cells and 99%, so a
    // full bar means the end was reached.
    const long done = std::clamp(static_cast<long>(position_) - lower_, 0L, span);
    const int cells = static_cast<int>(done * kBarCells / span);
    const int percent = static_cast<int>(done * 100 / span);
    std::string bar = "  [" + std::string(static_cast<size_t>(cells), '#') +
                      std::string(static_cast<size_t>(kBarCells - cells), '.') + "] ";
    if (!text_.empty()) {
        bar += text_;
    } else {
        const std::string figure = std::to_string(percent);
        bar += std::string(3 - std::min<size_t>(3, figure.size()), ' ') + figure + "%";
    }
    if (barShown_ && bar == drawn_) {
        return;
    }
    // A shorter bar than the last one covers the rest of it with blanks.
    std::string line = "\r" + bar;
    if (barShown_ && drawn_.size() > bar.size()) {
        line += std::string(drawn_.size() - bar.size(), ' ');
        // drawn_ keeps the padding as well, so HideBar later blanks the full width that was
        // written.
        bar.resize(drawn_.size(), ' ');
    }
    Put(out_, line);
    drawn_ = bar;
    barShown_ = true;
}

} // namespace quill::cli
