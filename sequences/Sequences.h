// The four command sequences behind the main window's buttons, the busy state that guards a
// running library call, and the two callbacks handed to the library. No Qt: the sequences talk to
// a SequenceView.
#pragma once

#include "sequences/Buttons.h"
#include "sequences/Identity.h"
#include "sequences/SequenceView.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class CAppData;

namespace orvel::platform {
enum class OpenCause : uint8_t;
}

namespace quill {

inline constexpr uint8_t kNoUserNad = 127;
inline constexpr uint32_t kFlashLimit = 0x20000;
// The range check every front-end makes: `highest` is the last byte's address, so data at the
// limit lies past the last flash address.
inline constexpr bool WithinLimit(uint32_t highest, uint32_t limit = kFlashLimit) {
    return highest < limit;
}
inline constexpr int kPageBytes = 2048;
inline constexpr int kMaxSavedButtons = 12;
// The import of a file that holds no data record.
inline constexpr std::string_view kNoDataLine = "      No data in HEX-file";
// Ends a download whose file left page 0 alone: its checksum word on the target was not touched.
inline constexpr std::string_view kPage0KeptLine =
    "      Page 0 not in file, its checksum word kept";

struct SavedButton {
    int32_t id = 0;
    std::string text;
    int32_t enabled = 0;
};

// Progress bar state saved while the library shows a percentage; upper 0 means nothing saved.
struct SavedProgress {
    int32_t lower = 0;
    int32_t upper = 0;
    int32_t position = 0;
};

// Where a sequence stopped.
// TargetCheck: the target's identity is read after the connect and checked against what the run
// expects, before anything is erased.
enum class Step {
    None,
    Connect,
    Import,
    RangeCheck,
    Erase,
    Program,
    Checksum,
    Reset,
    ReadId,
    TargetCheck
};

// The step as a run's record names it in failed_step ("none" for Step::None), the same for the
// window and the command-line tool so that one history filter finds both.
std::string_view StepName(Step step);

// The library's figures of an import that was taken.
struct ImportFigures {
    uint32_t highest = 0;
    uint32_t bytes = 0;
    uint8_t pages = 0;
    uint32_t offset = 0;
};

// What a connect learned of the dongle and the target. Every later result of the same sequences
// carries it, so a download's record names the target it went to.
struct ConnectionFacts {
    std::optional<std::string> dongle; // identification up to its first zero byte (Latin-1)
    std::optional<char> variant;       // the kernel's chip variant, once connected
    std::optional<int> nad;            // the node address the target answers to, once connected
    std::optional<TargetIdentity> identity; // identifier 0, read after the connect
    std::optional<uint32_t> serial;         // identifier 1, when asked for and answered
};

// What one sequence did. The window shows the status lines and records a download from it; the
// command-line tool takes its exit code and record from it.
struct SequenceResult {
    bool ran = false;            // false: it did not start (something else runs, or offline)
    Step stoppedAt = Step::None; // the step that failed; None when the sequence ran to its end
    uint8_t libraryResult = 0;   // the result byte of the library call that stopped it
    bool aborted = false;        // an abort request reached the call that stopped it
    bool dongleReady = false;    // connect: the dongle opened and reported ready
    std::optional<ImportFigures> import;
    std::string errorLine; // the last error line shown, Latin-1, without its indent
    ConnectionFacts connection;
    bool page0Kept = false; // download: the file left page 0 alone, and its word on the target
    std::optional<std::array<uint8_t, 5>> identifier; // read-id: the bytes of identifier 0
    // A driver call failed during the call that stopped it: the dongle went away or stopped
    // taking bytes, rather than the target.
    bool linkFault = false;
    // The target answered the call that stopped it, but a page's checksum on the target differs
    // from the file's.
    bool checksumMismatch = false;

    bool Ok() const { return ran && stoppedAt == Step::None; }
};

// Program-wide busy state: a library call that may be aborted is running. Whether the operator
// asked to abort it is the platform's (orvel::platform::AbortRequested): the Abort button and
// the command-line tool's Ctrl-C request the same abort.
extern int32_t g_Busy;
extern SavedProgress g_SavedProgress;

// Back to the state at start (the main window does this when it is built).
void ResetBusyState();

class DownloadSequences {
  public:
    DownloadSequences(SequenceView& view, CAppData& data);
    ~DownloadSequences();
    DownloadSequences(const DownloadSequences&) = delete;
    DownloadSequences& operator=(const DownloadSequences&) = delete;

    // Start: connects, or requests an abort while a library call runs.
    SequenceResult ConnectTarget();
    // Flash.
    SequenceResult DownloadImage();
    // ECU Reset.
    SequenceResult ResetTarget();
    // Read by Identifier.
    SequenceResult ReadTargetIdentifier();
    // After a connect: the target's identity (identifier 0) and, when asked for, its serial
    // number (identifier 1), shown and kept in the connection's facts, so a run names the unit it
    // went to and can refuse the wrong one before anything is erased. A kernel that does not
    // answer ends nothing; the result fails only when an abort reached it.
    SequenceResult IdentifyTarget();

    // The file the next downloads import in place of the settings' HEX file: the run's private
    // copy of it. Empty: the settings' file. `refusal`: why the file cannot be imported at all
    // (a firmware file that was refused, or could not be read); the download then stops at the
    // import with that notice, and nothing reaches the library. `reason`: the same on one line,
    // shown below "Error during import" so the list and its saved log say why; empty: the
    // notice's lines.
    void SetImportFile(std::string path, std::string refusal = {}, std::string reason = {}) {
        importFile_ = std::move(path);
        if (reason.empty()) {
            reason = refusal;
            std::replace(reason.begin(), reason.end(), '\n', ' ');
        }
        importRefusal_ = std::move(refusal);
        importReason_ = std::move(reason);
    }

    // Whether each connect also reads the target's serial number (identifier 1).
    void SetReadSerial(bool on) { readSerial_ = on; }
    // What the last connect learned of the dongle and the target.
    const ConnectionFacts& Connection() const { return connection_; }

    void SetBusy(bool on);
    void ResetButtons();
    void ReturnToStart();
    void RefreshSummary();

    // A sequence is under way (a library call may be waiting inside it).
    bool Running() const { return running_ != 0; }
    // A library call or a sequence is under way: nothing else may start now.
    bool Busy() const { return g_Busy != 0 || Running(); }
    // Whether the command of button `id` may start now: its button is enabled and nothing runs.
    bool CommandAllowed(int id) const;

    int SavedButtonCount() const { return m_SavedButtonCount; }

    static int OnLibraryPoll(void* context, int32_t value, int32_t spare);
    static int OnLibraryMessage(void* context, const char* text);

  private:
    class RunGuard;

    // Runs one library call in the busy state, so Abort reaches it and no command starts inside it.
    template <typename Call> uint8_t InBusyState(Call call) {
        SetBusy(true);
        const uint8_t result = call();
        SetBusy(false);
        return result;
    }

    std::string LibraryLine() const;
    // Ends a download that failed: empty bar, no text, buttons as at start.
    void FailDownload();
    void ReportLibrary(LineKind kind);
    void Line(std::string_view text, LineKind kind);
    // The result of a sequence that stopped at `step` on a call that answered `libraryResult`.
    SequenceResult Stopped(Step step, uint8_t libraryResult);
    // The result of the sequence under way as it stands, with the connection's facts.
    SequenceResult Finished();
    int PumpAndAnswer();
    // After the connect: the target's identity, and its serial number when asked for. Neither
    // ends the connect when the kernel does not answer; false only when an abort reached it.
    bool ReadIdentity();

    SequenceView& view_;
    CAppData& data_;
    std::array<SavedButton, kMaxSavedButtons> m_SavedButtons{};
    int m_SavedButtonCount = 0;
    int running_ = 0;
    SequenceResult result_; // of the sequence under way
    ConnectionFacts connection_;
    std::string importFile_;
    std::string importRefusal_;
    std::string importReason_;
    bool callbacksRegistered_ = false;
    bool callAborted_ = false;          // an abort was requested during the last library call
    bool callLinkFault_ = false;        // a driver call failed during the last library call
    bool callChecksumMismatch_ = false; // the last library call found a page's checksum differ
    bool readSerial_ = false;
    // One status pair serves a whole sequence; 256 bytes hold any length the cell can name.
    char statusText_[256] = {};
    uint8_t statusLength_ = 0;
};

// The seven summary panes for `data`.
SummaryPanes BuildSummary(const CAppData& data);
// The line under "Can\xB4t find USB-Dongle" that names the cause; empty when it is unknown.
std::string_view OpenFailureLine(orvel::platform::OpenCause why);
// The line that reports a connection to the chip `variant`.
std::string_view ConnectedLine(char variant);
// The main window's checksum line for a checksum mode; empty for an unknown mode.
std::string ChecksumText(int32_t mode);

// The progress bar's text after `done` steps of `total` pages and `after` steps that follow them
// (the page-0 checksum word after the page writes), in `elapsedMs` milliseconds: percent of all
// the steps, "page n of N" and, once a step is done, the time left at the pace so far. So 100 %
// comes with the last step, not with the last page.
std::string PageProgressText(int done, int total, int64_t elapsedMs, int after = 0);
// The same figures as numbers.
PageFigures PageProgressFigures(int done, int total, int64_t elapsedMs, int after = 0);

// Formats like snprintf into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

} // namespace quill
