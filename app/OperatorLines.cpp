#include "app/OperatorLines.h"

#include "hex/Hex.h"
#include "runs/HexFile.h"

#include <algorithm>

namespace quill {

std::optional<std::string> DownloadFailureLine(const SequenceResult& result, int page, int pages) {
    const Step at = result.stoppedAt;
    const bool touched = at == Step::Erase || at == Step::Program || at == Step::Checksum;
    if (result.aborted && touched) {
        // The library's box for the call the abort ended reads like a wiring fault.
        return std::string(kPartlyProgrammedLine);
    }
    if (result.checksumMismatch && at == Step::Program && pages > 0) {
        return Format("      Page %d of %d reads back other than the file: flash again; if it "
                      "repeats, check the target and its supply",
                      std::clamp(page, 1, pages), pages);
    }
    return std::nullopt;
}

namespace {

// The notice's second line (where in the file) joined to its first.
std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

} // namespace

std::string ImportRefusalLine(const std::string& refusal, const std::string& imported,
                              const std::string& named) {
    namespace hex = orvel::hex;
    if (!refusal.empty()) {
        return "      " + OneLine(refusal);
    }
    if (imported.find('\0') != std::string::npos) {
        return {};
    }
    runs::HexFileFacts facts;
    runs::HexFileOptions options;
    options.facts = &facts;
    const runs::HexFileRead read = runs::ReadHexFile(imported, options);
    switch (read.status) {
    case runs::HexFileRead::Status::Read:
        break;
    case runs::HexFileRead::Status::CannotOpen:
        return "      " + OneLine(hex::FileNotExistNotice(named.c_str()));
    default:
        return "      " + std::string(hex::RefusalText(hex::Refusal::ReadFailed));
    }
    if (facts.refusal == hex::Refusal::None) {
        return {};
    }
    // As the import's box: the detail says where only when the reading itself refused.
    const std::string_view detail =
        facts.refusal == facts.figures.refusal ? std::string_view(facts.figures.detail) : "";
    return "      " + OneLine(hex::RefusalNotice(facts.refusal, detail));
}

std::string OutboxWaitingLine(std::optional<size_t> waiting) {
    if (!waiting) {
        return "  Not yet on the line's server: the runs wait in the outbox";
    }
    return "  Not yet on the line's server: " + std::to_string(*waiting) +
           (*waiting == 1 ? " run waits" : " runs wait") + " in the outbox";
}

} // namespace quill
