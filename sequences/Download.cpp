// The download: the image into the target's flash, page by page, with its progress.
#include "sequences/Sequences.h"

#include "sequences/RunGuard.h"

#include "Orvel_Core.h"
#include "config/AppData.h"
#include "hex/Hex.h"
#include "platform/Driver.h"
#include "platform/Gate.h"
#include "platform/Notice.h"

#include <algorithm>
#include <chrono>

namespace quill {
namespace {

// Counts pages over the progress bar and puts the figures on it; `after` steps that follow the
// pages (the checksum word) count on the bar too, so it is full only when they are done.
class PageProgress {
  public:
    PageProgress(SequenceView& view, int total, int after = 0)
        : view_(view), total_(total), after_(after), start_(std::chrono::steady_clock::now()) {
        view_.SetProgressRange(0, total_ + after_);
        view_.SetProgressPosition(0);
        view_.SetProgressText(PageProgressText(0, total_, 0, after_));
        view_.PageProgressShown(PageProgressFigures(0, total_, 0, after_));
    }
    // `steps` done: pages, then the steps after them.
    void Done(int steps) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start_);
        view_.SetProgressPosition(steps);
        view_.SetProgressText(PageProgressText(steps, total_, elapsed.count(), after_));
        view_.PageProgressShown(PageProgressFigures(steps, total_, elapsed.count(), after_));
    }
    void AllDone() { Done(total_ + after_); }

  private:
    SequenceView& view_;
    int total_;
    int after_;
    std::chrono::steady_clock::time_point start_;
};

} // namespace

SequenceResult DownloadSequences::DownloadImage() {
    if (Busy()) {
        return {};
    }
    RunGuard guard(*this);

    if (data_.m_AutoClear != 0) {
        view_.ClearStatusList();
    }
    view_.StepBegins(Step::Import);
    Line("  Import HEX Data...", LineKind::Plain);
    // The bar of an earlier download stays full until the next one begins.
    view_.SetProgressPosition(0);
    view_.SetProgressText({});

    // A zero byte inside the path would silently name another file: refuse it like a bad file.
    const std::string& file = importFile_.empty() ? data_.m_HexFile : importFile_;
    const bool pathUsable = file.find('\0') == std::string::npos;
    if (!importRefusal_.empty()) {
        // As the library tells a refused HEX file: the notice, then the status lines.
        orvel::platform::ShowNotice(orvel::hex::kNoticeTitle, importRefusal_);
    }
    const uint8_t importResult = pathUsable && importRefusal_.empty()
                                     ? ImportHexData(file.c_str(), statusText_, &statusLength_)
                                     : 1;
    if (importResult != 0) {
        Line("      Error during import", LineKind::Error);
        if (!importRefusal_.empty()) {
            Line("      " + importReason_, LineKind::Error); // also the record's message
        }
        Line(" ", LineKind::Plain);
        Line("  Please check file.", LineKind::Plain);
        ReturnToStart();
        return Stopped(Step::Import, importResult);
    }

    ImportFigures& figures = result_.import.emplace();
    GetImportInfo(&figures.highest, &figures.bytes, &figures.pages, &figures.offset);
    const uint32_t highest = figures.highest;
    const uint32_t imported = figures.bytes;
    const uint8_t pages = figures.pages;
    Line(Format("      %u bytes imported from file, %u pages to erase", imported, unsigned{pages}),
         LineKind::Success);

    // A file of nothing but its end record would erase nothing and then fail to program: it is
    // refused as a file, not tried on the target (or tried again by a retry).
    if (imported == 0) {
        Line(kNoDataLine, LineKind::Error);
        Line(" ", LineKind::Plain);
        Line("  Please check file.", LineKind::Plain);
        ReturnToStart();
        return Stopped(Step::Import, 0);
    }
    if (!WithinLimit(highest, data_.m_FlashLimit)) {
        Line(Format("      Address in HEX-file out of range, file value 0x%X exceeds 0x%X limit",
                    highest, data_.m_FlashLimit),
             LineKind::Error);
        Line(" ", LineKind::Plain);
        Line("  Please check file", LineKind::Plain);
        ReturnToStart();
        return Stopped(Step::RangeCheck, 0);
    }

    view_.StepBegins(Step::Erase);
    Line(Format("     Erasing %u pages of 2k bytes each...", unsigned{pages}), LineKind::Plain);
    PageProgress erasing(view_, pages);

    uint8_t erasedTotal = 0;
    int position = 0;
    do {
        uint8_t erased = 0;
        const uint8_t result =
            InBusyState([&] { return DoPageErase(statusText_, &statusLength_, &erased); });
        if (result == 1) {
            ReportLibrary(LineKind::Error);
            FailDownload();
            return Stopped(Step::Erase, result);
        }
        if (result == 2) {
            ReportLibrary(LineKind::Error); // nothing left to erase: shown, but not an error
            erasedTotal = pages;
        }
        erasedTotal = static_cast<uint8_t>(erasedTotal + erased);
        position += erased;
        erasing.Done(position);
    } while (erasedTotal < pages);
    Line("      Erasing complete", LineKind::Success);

    // The bar runs over the page writes (one at least), not over the imported bytes: a sparse
    // file would fill it early. The checksum word is its last step: full means done.
    view_.StepBegins(Step::Program);
    Line(Format("      Programming %u bytes...", imported), LineKind::Plain);
    const int writes = std::max(1, int{pages});
    PageProgress programming(view_, writes, 1);
    for (int written = 1; written <= writes; ++written) {
        uint8_t allErased = 0;
        const uint8_t result =
            InBusyState([&] { return DoPageWrite(statusText_, &statusLength_, &allErased); });
        if (result != 0) {
            ReportLibrary(LineKind::Error);
            FailDownload();
            return Stopped(Step::Program, result);
        }
        programming.Done(written);
    }

    Line("     Page Programm and Verify complete", LineKind::Success);
    view_.StepBegins(Step::Checksum);
    Line("      Writing Checksum", LineKind::Plain);

    const uint8_t crc = InBusyState([&] {
        return DoWriteCRC(statusText_, &statusLength_,
                          static_cast<uint32_t>(data_.m_ChecksumMode) & 0xFFu);
    });
    if (crc == 1) {
        ReportLibrary(LineKind::Error);
        FailDownload();
        return Stopped(Step::Checksum, crc);
    }
    programming.AllDone();
    if (crc == ORVEL_RESULT_PAGE0_KEPT) {
        // The file put nothing into page 0, so it was not erased: the word there stays valid for
        // the unchanged page, and writing over it would damage it.
        result_.page0Kept = true;
        Line(kPage0KeptLine, LineKind::Plain);
    } else {
        Line("      Writing Checksum ok", LineKind::Success);
    }
    view_.AddPrompt(Prompt::Reset);
    view_.EnableButton(kIdFlash, false);
    view_.EnableButton(kIdConfigure, true);
    view_.EnableButton(kIdStart, true);
    return Finished();
}

} // namespace quill
