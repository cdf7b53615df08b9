// info FILE: what flash would take from the file, without reaching a device.
#include "cli/CommandContext.h"
#include "config/AppData.h"
#include "runs/HexFile.h"

#include <bit>

namespace quill::cli {
namespace {

namespace hex = orvel::hex;

constexpr std::string_view kChecksumNames[] = {"calc", "dev", "file"};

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

// Runs of pages as ranges: " 0-2 32".
std::string PageList(uint64_t pages) {
    const auto marked = [&](uint32_t p) { return p < hex::kPageCount && (pages >> p) & 1; };
    std::string list;
    for (uint32_t p = 0; p < hex::kPageCount; ++p) {
        if (!marked(p)) {
            continue;
        }
        uint32_t last = p;
        while (marked(last + 1)) {
            ++last;
        }
        list += " " + std::to_string(p);
        if (last > p) {
            list += "-" + std::to_string(last);
        }
        p = last;
    }
    return list;
}

void ShowPage0Words(Console& out, const runs::HexFileFacts& facts) {
    for (uint32_t choice = 0; choice < std::size(kChecksumNames); ++choice) {
        uint32_t word = 0;
        hex::Page0Word(facts.page0.data(), facts.savedWord, choice, &word);
        const uint8_t le[4] = {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                               static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)};
        const std::string name(kChecksumNames[choice]);
        out.Status((choice == 0 ? "Page-0 word      " : "                 ") + name +
                   std::string(5 - name.size(), ' ') + Hex32(word) +
                   "  (bytes at 0x7FC: " + HexBytes(le, 4) + ")");
    }
}

int RunInfo(CommandContext& context) {
    Console& out = context.out;
    runs::RunSession& session = context.session;
    const std::string& path = context.data.m_HexFile;
    session.Record().hexFile = path;
    // One reading gives the verdict, the figures, page 0 and, for the record only (it costs more
    // than the rest), the hash: the line describes one version of the file. Nothing here reaches
    // the library's import, and so no device.
    runs::HexFileFacts facts;
    runs::HexFileOptions options;
    options.hash = session.Recording();
    options.facts = &facts;
    const runs::HexFileRead read = runs::ReadHexFile(path, options);
    if (read.status == runs::HexFileRead::Status::Interrupted) {
        session.Conclude(kExitAborted, StepName(Step::Import));
        return kExitAborted;
    }
    if (!read.sha256.empty()) {
        session.Record().hexSha256 = read.sha256;
    }
    hex::Refusal refusal = facts.refusal;
    std::string notice;
    if (read.status == runs::HexFileRead::Status::CannotOpen) {
        refusal = hex::Refusal::FileNotExist;
        notice = hex::FileNotExistNotice(path.c_str());
    } else if (read.status != runs::HexFileRead::Status::Read) {
        refusal = hex::Refusal::ReadFailed;
    }
    const std::string why(hex::RefusalText(refusal));
    if (refusal != hex::Refusal::None) {
        // As the import tells it in the program: a notice, then the status line.
        out.Error(FoldNotice(hex::kNoticeTitle, notice.empty() ? why : notice));
    }
    out.Status("File             " + Printable(path));
    if (refusal != hex::Refusal::None) {
        const bool readable = read.status == runs::HexFileRead::Status::Read;
        out.Error(std::string(kTool) + ": import refused: " + Latin1ToUtf8(why) +
                  (readable ? "" : " (" + read.error + ")"));
        session.Conclude(kExitImportRefused, StepName(Step::Import), why);
        return kExitImportRefused;
    }
    const hex::Figures& f = facts.figures;
    const ImportFigures figures{f.highestAddress, f.importedBytes,
                                static_cast<uint8_t>(std::popcount(f.pages)), f.addressOffset};
    session.KeepImportFigures(figures);
    const std::string pages = PageList(f.pages);
    out.Status("Imported bytes   " + std::to_string(figures.bytes));
    out.Status("Pages to erase   " + std::to_string(figures.pages) +
               (pages.empty() ? std::string() : " (pages" + pages + ")"));
    out.Status("Highest address  " + Hex32(figures.highest));
    out.Status("Address offset   " + Hex32(figures.offset));
    int code = kExitOk;
    if (figures.highest > kFlashLimit) {
        out.Error(std::string(kTool) + ": address out of range: " + Hex32(figures.highest) +
                  " exceeds the " + Hex32(kFlashLimit) + " limit; flash refuses this file");
        code = kExitImportRefused;
    } else {
        out.Status("Address range    within the " + Hex32(kFlashLimit) + " limit");
    }
    ShowPage0Words(out, facts);
    context.events.Emit("info", InfoFields(facts));
    session.Conclude(code, code == kExitOk ? std::string_view() : StepName(Step::RangeCheck));
    return code;
}

} // namespace

extern const Command kInfoCommand = {
    "info",
    "FILE.hex",
    "import figures, pages, highest address and the page-0 word of each checksum choice; "
    "touches no device",
    kGroupOutput | kGroupSettings | kGroupDongle | kGroupRecords | kGroupRunFields,
    {},
    true,
    nullptr,
    &RunInfo,
};

} // namespace quill::cli
