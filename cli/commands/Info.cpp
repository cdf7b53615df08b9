// info FILE: what flash would take from the file, without reaching a device.
#include "cli/CommandContext.h"
#include "config/AppData.h"
#include "platform/Gate.h"
#include "runs/Checksums.h"
#include "runs/HexFile.h"
#include "runs/Image.h"
#include "runs/Input.h"

#include <bit>

namespace quill::cli {
namespace {

namespace hex = orvel::hex;

// Pads to eight digits, so 0x7FC shows as 0x000007FC. That is ten characters and the end mark,
// well within the buffer.
std::string Hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string HexBytes(const uint8_t* bytes, size_t count) {
    std::string out;
    // Holds exactly a space, two digits and the end mark.
    char text[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(text, sizeof text, i == 0 ? "%02X" : " %02X", bytes[i]);
        out += text;
    }
    return out;
}

// Runs of pages as ranges: " 0-2 32".
std::string PageList(uint64_t pages) {
    // The bound is tested before the shift, which also ends the search for a range at the last
    // page.
    const auto marked = [&](uint32_t p) { return p < hex::kPageCount && (pages >> p) & 1; };
    std::string list;
    for (uint32_t p = 0; p < hex::kPageCount; ++p) {
        if (!marked(p)) {
            continue;
        }
        uint32_t last = p;
        // With bits 0, 1, 2 and 32 set, last runs from 0 to 2 and gives " 0-2"; page 32 has no
        // marked neighbour and gives " 32" without a dash.
        while (marked(last + 1)) {
            ++last;
        }
        list += " " + std::to_string(p);
        if (last > p) {
            list += "-" + std::to_string(last);
        }
        // Skips the pages already covered; the loop's own step then goes to the page after the
        // range.
        p = last;
    }
    return list;
}

void ShowPage0Words(Console& out, const runs::HexFileFacts& facts) {
    for (uint32_t choice = 0; choice < std::size(runs::kChecksumNames); ++choice) {
        uint32_t word = 0;
        hex::Page0Word(facts.page0.data(), facts.savedWord, choice, &word);
        const uint8_t le[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                               static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
        const std::string name(runs::kChecksumNames[choice]);
        out.Status((choice == 0 ? "Page-0 word      " : "                 ") + name +
                   std::string(5 - name.size(), ' ') + Hex32(word) +
                   "  (bytes at 0x7FC: " + HexBytes(le, 4) + ")");
    }
}

// The format, and for ELF the entry point and the segments taken.
void ShowFormat(Console& out, const runs::Input& input) {
    out.Status("Format           " + std::string(hex::FormatName(input.Format())));
    const hex::Firmware* firmware = input.Firmware();
    // Without firmware facts, or with refused ones, the format line stands alone, so no entry
    // point or segment is shown for a file that was not accepted.
    if (firmware == nullptr || firmware->refusal != hex::Refusal::None) {
        return;
    }
    if (firmware->hasEntry) {
        char entry[32];
        // %08llX sets a least width, not a limit: an entry above 32 bits shows all its digits, at
        // most 16, and still fits.
        std::snprintf(entry, sizeof entry, "0x%08llX",
                      static_cast<unsigned long long>(firmware->entry));
        out.Status("Entry point      " + std::string(entry));
    }
    for (uint32_t i = 0; i < firmware->segmentCount; ++i) {
        const hex::Segment& s = firmware->segments[i];
        char line[128];
        std::snprintf(line, sizeof line, "Segment %-8u load 0x%08X  run 0x%08llX  %u bytes",
                      s.index, s.loadAddress, static_cast<unsigned long long>(s.runAddress),
                      s.bytes);
        out.Status(line);
    }
}

int RunInfo(CommandContext& context) {
    Console& out = context.out;
    runs::RunSession& session = context.session;
    const std::string& path = context.data.m_HexFile;
    session.Record().hexFile = path;
    // One reading of the file gives the hash and the import's facts, of the Intel HEX text flash
    // would hand the library for another format, without writing that text. Nothing here reaches
    // the library's import, and so no device.
    runs::Input input;
    std::string why; // the file could not be read: why
    // Hashed for a record, and for the events' start (--json).
    const bool hash = session.Recording() || context.options.json;
    const bool taken =
        input.Take(path, context.options.base, hash, &why, runs::Input::Purpose::Facts);
    if (!taken && orvel::platform::AbortRequested()) {
        session.Conclude(kExitAborted, StepName(Step::Import));
        return kExitAborted;
    }
    if (taken) {
        session.Record().inputFormat = std::string(hex::FormatName(input.Format()));
    }
    if (taken && hash && !input.Sha256().empty()) {
        session.Record().hexSha256 = input.Sha256();
    }
    runs::HexFileFacts facts;
    if (taken && input.Facts() != nullptr) {
        facts = *input.Facts();
    }
    // As the import tells it: the library's words for a file it cannot open or read.
    hex::Refusal refusal = facts.refusal;
    std::string notice;
    if (input.Refused()) {
        notice = input.Refusal();
    } else if (!taken && !input.Opened()) {
        refusal = hex::Refusal::FileNotExist;
        notice = hex::FileNotExistNotice(path.c_str());
    } else if (!taken) {
        refusal = hex::Refusal::ReadFailed;
    }
    const bool refused = input.Refused() || refusal != hex::Refusal::None;
    const std::string reason =
        input.Refused() ? input.Refusal() : std::string(hex::RefusalText(refusal));
    const hex::Figures& f = facts.figures;
    const ImportFigures figures{f.highestAddress, f.importedBytes,
                                static_cast<uint8_t>(std::popcount(f.pages)), f.addressOffset};
    if (refused) {
        // As the import tells it in the program: a notice, then the status line.
        out.Error(FoldNotice(hex::kNoticeTitle, notice.empty() ? reason : notice));
    } else {
        session.KeepImportFigures(figures); // before the first line, for the start event
    }
    out.Status("File             " + Printable(path));
    if (taken) {
        ShowFormat(out, input);
    }
    if (facts.figures.byteOrderMark) {
        out.Error(std::string(kTool) + ": note: " + Printable(path) +
                  " begins with a UTF-8 byte order mark, passed over");
    }
    if (refused) {
        out.Error(std::string(kTool) + ": import refused: " + FoldLines(reason) +
                  (taken ? "" : " (" + why + ")"));
        // The record's message is the reason on one line, as flash gives it.
        session.Conclude(kExitImportRefused, StepName(Step::Import),
                         taken ? FoldLines(reason) : runs::UnreadableReason(path, why));
        return kExitImportRefused;
    }
    const std::string pages = PageList(f.pages);
    out.Status("Imported bytes   " + std::to_string(figures.bytes));
    out.Status("Pages to erase   " + std::to_string(figures.pages) +
               (pages.empty() ? std::string() : " (pages" + pages + ")"));
    out.Status("Highest address  " + Hex32(figures.highest));
    out.Status("Address offset   " + Hex32(figures.offset));
    int code = kExitOk;
    // One decision for the line, the exit code and the event.
    const bool inRange = WithinLimit(figures.highest);
    if (figures.bytes == 0) {
        out.Error(std::string(kTool) + ": import refused: " + FoldLines(kNoDataLine));
        session.Conclude(kExitImportRefused, StepName(Step::Import), FoldLines(kNoDataLine));
        return kExitImportRefused;
    }
    if (!inRange) {
        out.Error(std::string(kTool) + ": address out of range: " + Hex32(figures.highest) +
                  " exceeds the " + Hex32(kFlashLimit) + " limit; flash refuses this file");
        code = kExitImportRefused;
    } else {
        out.Status("Address range    within the " + Hex32(kFlashLimit) + " limit");
    }
    ShowPage0Words(out, facts);
    // Of the file alone, with the settings' checksum choice: what flash without per-unit data
    // records as image_sha256.
    if (const hex::Firmware* image = input.Image()) {
        const int32_t mode = context.data.m_ChecksumMode;
        const std::string sha = runs::ImageSha256(*image, mode);
        if (!sha.empty()) {
            out.Status("Image SHA-256    " + sha + " (checksum " + runs::ChecksumName(mode) + ")");
            session.Record().imageSha256 = sha;
        }
    }
    if (context.events.On()) {
        context.events.Emit("info", InfoFields(facts, inRange));
    }
    // info's lines are its answer: one that could not be written whole is no answer.
    if (code == kExitOk && out.OutputFailed()) {
        out.ReportWriteFailures(kTool, "the output is incomplete");
        code = kExitRecordFailed;
    }
    session.Conclude(code, code == kExitOk ? std::string_view() : StepName(Step::RangeCheck));
    return code;
}

} // namespace

extern const Command kInfoCommand = {
    "info",
    "FILE.hex",
    "import figures, pages, highest address and the page-0 word of each checksum choice; "
    "touches no device",
    kGroupOutput | kGroupSettings | kGroupDongle | kGroupRecords | kGroupRunFields | kGroupFirmware,
    {},
    true,
    nullptr,
    &RunInfo,
};

} // namespace quill::cli
