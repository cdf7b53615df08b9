// flash FILE: read and check the file, connect, import, erase, program and verify, the page-0
// word; optionally reset.
#include "cli/CommandContext.h"
#include "cli/Interrupt.h"
#include "cli/TerminalView.h"
#include "config/AppData.h"
#include "runs/Checksums.h"

namespace quill::cli {
namespace {

constexpr int kMaxAttempts = 100;
// Accepts plain decimal digits from 1 to limit, with no sign or spaces. *n is written only on
// success, so a refused value leaves the caller's number as it was.
bool ParseCount(std::string_view text, int limit, int* n) {
    // Four characters hold at most 9999, so the sum below cannot overflow an int. Leading zeros
    // count as characters: "0012" gives 12, but "00100" is refused.
    if (text.empty() || text.size() > 4) {
        return false;
    }
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        // For "42", value goes from 0 to 4 and then to 4 * 10 + 2 = 42.
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > limit) {
        return false;
    }
    *n = value;
    return true;
}

// On failure names can still hold the items read before the bad one, so the return value decides
// whether the list counts.
bool SplitDongleList(std::string_view text, std::vector<std::string>* names, std::string* error) {
    names->clear();
    if (text == "all") {
        names->push_back("all");
        return true;
    }
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // For "A1,B2" the first comma is at 2, which gives "A1" and a new start of 3; the second
        // search finds no comma, so the item runs to the end and gives "B2". A doubled or trailing
        // comma yields an empty item, which goes through the same name check.
        const std::string_view item = text.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (!ValidDongleName(item)) {
            *error = "--dongles takes all, or serials and port paths separated by commas, not '" +
                     Printable(text) + "'";
            return false;
        }
        // Names are compared as exact text, and the first repeat refuses the whole list.
        for (const std::string& seen : *names) {
            if (seen == item) {
                *error = "--dongles names " + std::string(item) + " twice";
                return false;
            }
        }
        names->emplace_back(item);
        if (comma == std::string_view::npos) {
            return true;
        }
        start = comma + 1;
    }
}

// The reverse of SplitDongleList: the comma goes in front of each name once there is text before
// it, so none trails at the end.
std::string JoinNames(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        out += (out.empty() ? "" : ",") + name;
    }
    return out;
}

constexpr OptionDecl kOptions[] = {
    {"--checksum", "", runs::kChecksumChoices,
     "page-0 word: CRC calculated over page 0, the code-development value 0x16400000, or the "
     "word the file holds at 0x7FC; default: the settings (file)",
     kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         if (const std::optional<int> mode = runs::ChecksumChoiceOf(v)) {
             o.checksum = *mode;
             return true;
         }
         *e = "--checksum takes " + runs::ChecksumNameList() + ", not '" + Printable(v) + "'";
         return false;
     },
     [](const Options& o, std::vector<std::string>& a) {
         if (o.checksum) {
             a.emplace_back("--checksum");
             a.emplace_back(runs::kChecksumNames[*o.checksum]);
         }
     }},
    {"--reset", "", "", "send the reset request after a good download", kGroupOwn,
     [](Options& o, const std::string&, std::string*) { return o.reset = true; },
     [](const Options& o, std::vector<std::string>& a) {
         if (o.reset) {
             a.emplace_back("--reset");
         }
     }},
    {"--dongles", "", "all|S1,S2,...",
     "the same file through each of these dongles at once, one process each; a summary table at "
     "the end",
     kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         return SplitDongleList(v, &o.dongles, e);
     },
     [](const Options& o, std::vector<std::string>& a) {
         if (!o.dongles.empty()) {
             a.emplace_back("--dongles");
             a.push_back(JoinNames(o.dongles));
         }
     }},
    {"--attempts", "", "N",
     "up to N runs, again from the connect after a failure of the dongle, the bus or the target",
     kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         if (!ParseCount(v, kMaxAttempts, &o.attempts)) {
             *e = "--attempts takes a number from 1 to " + std::to_string(kMaxAttempts) +
                  ", not '" + Printable(v) + "'";
             return false;
         }
         o.attemptsGiven = true;
         return true;
     },
     [](const Options& o, std::vector<std::string>& a) {
         // 1 stands for no repetition and is left out, so an explicit --attempts 1 is not written
         // back either.
         if (o.attempts != 1) {
             a.emplace_back("--attempts");
             a.push_back(std::to_string(o.attempts));
         }
     }},
    {"--recipe", "", "FILE",
     "flash what the recipe FILE names, in place of FILE.hex: the firmware beside it with its "
     "SHA-256, the target, the checksum word, attempts, reset and per-unit data; the options it "
     "fixes are refused beside it",
     kGroupOwn,
     [](Options& o, const std::string& v, std::string* e) {
         if (v.empty()) {
             *e = "option --recipe needs a file name";
             return false;
         }
         o.recipe = v;
         return true;
     },
     [](const Options& o, std::vector<std::string>& a) {
         if (!o.recipe.empty()) {
             a.emplace_back("--recipe");
             a.push_back(o.recipe);
         }
     }},
};

// What a recipe fixes, refused beside it by name: the operator does not choose them.
bool RecipeFixes(const Options& o, std::string* error) {
    const std::pair<bool, const char*> fixed[] = {
        {o.checksum.has_value(), "--checksum"},
        {o.attemptsGiven, "--attempts"},
        {o.reset, "--reset"},
        {o.base.has_value(), "--base"},
        {!o.expectTarget.empty(), "--expect-target"},
        {o.readSerial, "--read-serial"},
    };
    for (const auto& [given, name] : fixed) {
        if (given) {
            *error =
                std::string(name) + " is fixed by the recipe and cannot be given beside --recipe";
            return false;
        }
    }
    return true;
}

bool Check(const Options& o, std::string* error) {
    if (!o.recipe.empty() && !RecipeFixes(o, error)) {
        return false;
    }
    if (!o.dongles.empty() && o.dongle) {
        *error = "--dongle and --dongles exclude each other";
        return false;
    }
    // One scanned serial would be recorded for, and checked against, every unit of the gang.
    if (!o.dongles.empty() && !o.unit.empty()) {
        *error = "--unit names one unit and --dongles flashes one on each dongle: they exclude "
                 "each other";
        return false;
    }
    return true;
}

int Download(CommandContext& context, DownloadSequences& sequences) {
    return context.procedure->Download(sequences, context.options.reset);
}

// Whether the file, read and checked once before anything else, already decides the download:
// refused, unreadable, without data or beyond the flash.
bool RefusedFirst(const runs::RunSession& session) {
    if (!session.Refusal().notice.empty()) {
        return true;
    }
    const runs::HexFileFacts* facts = session.TakenInput().Facts();
    return facts != nullptr &&
           (facts->figures.importedBytes == 0 || !WithinLimit(facts->figures.highestAddress));
}

// The import step alone, before the dongle is opened: it stops on the file, with the lines,
// notice and record a download that reached it would give.
int ImportFirst(CommandContext& context) {
    if (context.session.Refusal().aborted) {
        context.session.Conclude(kExitAborted, StepName(Step::Import));
        return kExitAborted;
    }
    TerminalView view(context.out, context.options.yes, context.io.answerFd, &context.events);
    CAppData data = context.data;
    data.m_FlashLimit = kFlashLimit; // the limit of every target, known without one
    DownloadSequences sequences(view, data);
    sequences.SetImportFile(context.session.InputPath(), context.session.Refusal().notice,
                            context.session.Refusal().reason);
    const SequenceResult result = sequences.DownloadImage();
    const int code = TakeStep(context, Step::Import, result);
    if (code != kExitAborted && result.stoppedAt == Step::Import) {
        SayImportRefusal(context);
    }
    return code;
}

int RunFlash(CommandContext& context) {
    // Every attempt imports the same private copy, the one whose hash the record holds.
    context.session.TakeInput(context.data.m_HexFile, context.data.m_ChecksumMode,
                              context.options.base);
    if (const runs::HexFileFacts* facts = context.session.TakenInput().Facts();
        facts != nullptr && facts->figures.byteOrderMark) {
        context.out.Error(std::string(kTool) + ": note: " + Printable(context.options.hexFile) +
                          " begins with a UTF-8 byte order mark, passed over");
    }
    // Another file than the recipe's is refused before the connect: nothing is erased.
    if (const std::string why = context.session.RecipeRefusal(); !why.empty()) {
        context.out.Error(std::string(kTool) + ": " + Printable(why));
        context.session.Conclude(kExitImportRefused, StepName(Step::Import), why);
        return kExitImportRefused;
    }
    if (RefusedFirst(context.session)) {
        return ImportFirst(context);
    }
    const int code = RunConnected(context, &Download);
    // A failed unit's counter value is the next unit's.
    if (std::string why; context.session.EndUnit(code == kExitOk, &why), !why.empty()) {
        context.out.Error(std::string(kTool) + ": " + Printable(why));
    }
    return code;
}

} // namespace

extern const Command kFlashCommand = {
    "flash",
    "FILE.hex",
    "connect, import FILE.hex, check its address range, erase, program and verify the pages it "
    "touches, write the page-0 checksum word",
    kGroupOutput | kGroupSettings | kGroupDongle | kGroupConnect | kGroupRecords | kGroupRunFields |
        kGroupFirmware,
    kOptions,
    true,
    &Check,
    &RunFlash,
};

} // namespace quill::cli
