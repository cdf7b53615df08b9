/*
 * Turns a command line into Options, turns Options back into arguments, and writes the help text,
 * all from the same command and option declarations. ParseOptions first reads every word against
 * AllOptions, then finds the command and checks that the options given belong to it, so options
 * may stand before the command. ToArguments reverses this by letting each declaration write its
 * own part. An option is identified by the address of its declaration, so the declarations must
 * stay in place while these functions use them.
 */
#include "cli/Options.h"

#include "base/OwnPlace.h"
#include "cli/Console.h"
#include "records/Outcomes.h"

#include <algorithm>
#include <optional>
#include <string>

namespace quill::cli {
namespace {

// The exit codes' lines end by this column, as they always have.
constexpr size_t kExitWidth = 75;

// An option seen on the line, kept until the command is known: only then can ParseOptions tell
// whether it applies. The name as typed is kept so that the refusal quotes what the user wrote.
struct Given {
    const OptionDecl* decl;
    std::string name; // as written: the alias or the long name
};

// The commands that declare `decl` as their own: "flash", "history".
std::string DeclaredBy(const OptionDecl& decl) {
    std::string names;
    for (const Command* c : Commands()) {
        // Compares addresses, not names: commands that share one declaration are all listed, while
        // a separate declaration of the same name would not match.
        const bool declares = std::any_of(c->own.begin(), c->own.end(),
                                          [&](const OptionDecl& o) { return &o == &decl; });
        if (declares) {
            names += (names.empty() ? "" : ", ") + std::string(c->name);
        }
    }
    return names;
}

// Where an option applies, for the refusal of a command that does not take it.
std::string WhereItApplies(const OptionDecl& decl) {
    // The shared groups are described in words, and a command's own option by the commands that
    // declare it. ParseOptions asks only after Takes has refused, so general options, which Takes
    // accepts for every command, do not reach this from there.
    switch (decl.group) {
    case kGroupConnect:
        return "commands that connect";
    case kGroupRunFields:
        return "commands that record a run";
    case kGroupFirmware:
        return "commands that read a firmware file";
    default:
        return DeclaredBy(decl) + " only";
    }
}

// A command's own options are looked up in its list; the shared ones are matched as bits, since a
// command's groups can combine several. General options pass whatever the command's bits say.
bool Takes(const Command& command, const OptionDecl& decl) {
    if (decl.group == kGroupOwn) {
        return std::any_of(command.own.begin(), command.own.end(),
                           [&](const OptionDecl& o) { return &o == &decl; });
    }
    return (command.groups & decl.group) != 0 || decl.group == kGroupGeneral;
}

// Appends the text word by word and ends the line. The caller must already have filled the first
// line up to the indent, because counting starts there; later lines get their indent here. A word
// longer than the space left on an empty line is written whole, never split.
void Wrap(std::string& out, std::string_view text, size_t indent, size_t width) {
    size_t column = indent;
    bool first = true;
    while (!text.empty()) {
        const size_t blank = text.find(' ');
        const std::string_view word = text.substr(0, blank);
        // The 1 is the blank before the word. With a width of 78 and the column at 70, a word of 7
        // letters still fits (70 + 1 + 7 = 78), while one of 8 starts a new line.
        if (!first && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            first = true;
        }
        if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
        text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
    }
    out += "\n";
}

} // namespace

// Accepts 1 to 64 visible ASCII characters without a comma.
bool ValidDongleName(std::string_view text) {
    constexpr size_t kMaxDongleName = 64;
    if (text.empty() || text.size() > kMaxDongleName) {
        return false;
    }
    for (const char c : text) {
        // Blanks and control characters fall below the range. Bytes above ASCII are refused
        // whether char is signed (they are negative) or unsigned (they exceed '~').
        if (c <= ' ' || c > '~' || c == ',') {
            return false;
        }
    }
    return true;
}

// Exact match only, no abbreviations; null when there is no such command.
const Command* FindCommand(std::string_view name) {
    for (const Command* c : Commands()) {
        if (c->name == name) {
            return c;
        }
    }
    return nullptr;
}

// The shared options come first, then each command's own in the order of the commands. This order
// is also the order of the help text and of the arguments ToArguments writes. The pointers refer
// to the declarations themselves, not to copies.
std::vector<const OptionDecl*> AllOptions() {
    std::vector<const OptionDecl*> all;
    for (const OptionDecl& decl : SharedOptions()) {
        all.push_back(&decl);
    }
    for (const Command* c : Commands()) {
        for (const OptionDecl& decl : c->own) {
            // A declaration that several commands own is listed once; otherwise the help would
            // repeat it and ToArguments would write it twice.
            if (std::find(all.begin(), all.end(), &decl) == all.end()) {
                all.push_back(&decl);
            }
        }
    }
    return all;
}

// Works on a local copy and assigns it to the caller's options only on success, so a refused line
// leaves them as they were. The error text is the caller's to show.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
    const std::vector<const OptionDecl*> all = AllOptions();
    Options o;
    std::vector<std::string> positional;
    std::vector<Given> given;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty word and a lone "-" count as positional, as does everything after "--", which
        // is how a file name that starts with '-' gets through.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        // Splits at the first '=' only, and only for long options: "--recipe=a=b" gives the name
        // "--recipe" and the value "a=b". A short option with '=' stays whole and is looked up as
        // written.
        if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const auto found = std::find_if(all.begin(), all.end(), [&](const OptionDecl* s) {
            return s->name == name || (!s->alias.empty() && s->alias == name);
        });
        if (found == all.end()) {
            *error = "unknown option " + Printable(name);
            return false;
        }
        const OptionDecl& decl = **found;
        if (decl.value.empty() && value) {
            *error = "option " + name + " takes no value";
            return false;
        }
        // Tests whether a value is present, not whether it is empty: "--recipe=" passes an empty
        // value on, and the option's own take function judges it.
        if (!decl.value.empty() && !value) {
            if (i + 1 >= args.size()) {
                *error = "option " + name + " needs a value";
                return false;
            }
            // The next word is the value whatever it looks like, even with a leading '-'.
            // Advancing i keeps the loop from reading it again as an option or operand.
            value = args[++i];
        }
        // Runs in the order of the line, so an option given twice is taken twice. The take
        // function stores the value and sets the error itself when it refuses.
        if (!decl.take(o, value.value_or(std::string()), error)) {
            return false;
        }
        given.push_back({&decl, name});
    }
    // Leaves before the command is looked up, so the command stays empty here and a caller must
    // look at these two flags first. Unknown options and bad values were already refused in the
    // loop above.
    if (o.help || o.version) {
        // --help wins over anything else on the line; --version stands alone.
        if (o.version && !o.help && !positional.empty()) {
            *error = "unexpected argument '" + Printable(positional.front()) + "'";
            return false;
        }
        *options = o;
        return true;
    }
    if (positional.empty()) {
        *error = "no command given";
        return false;
    }
    o.command = positional[0];
    const Command* command = FindCommand(o.command);
    if (command == nullptr) {
        *error = "unknown command '" + Printable(o.command) + "'";
        return false;
    }
    // A recipe names the firmware itself.
    const bool byRecipe =
        !o.recipe.empty() && std::any_of(command->own.begin(), command->own.end(),
                                         [](const OptionDecl& d) { return d.name == "--recipe"; });
    // False both for a command without an operand and for one whose recipe supplies the file. A
    // recipe given to a command that does not own that option does not count; the applicability
    // check further down refuses it.
    const bool takesFile = !command->operand.empty() && !byRecipe;
    // Comes before the general count check so that the message explains why the extra word is
    // refused.
    if (!takesFile && !command->operand.empty() && positional.size() > 1) {
        *error = "--recipe names the firmware file; '" + Printable(positional[1]) +
                 "' cannot be given beside it";
        return false;
    }
    if (takesFile) {
        if (positional.size() < 2 || positional[1].empty()) {
            *error = o.command + " needs a HEX file";
            return false;
        }
        o.hexFile = positional[1];
    }
    // The command takes one place and the file, when wanted, a second. The last surplus word is
    // the one named.
    if (positional.size() > (takesFile ? 2u : 1u)) {
        *error = "unexpected argument '" + Printable(positional.back()) + "'";
        return false;
    }
    // Checks in the order typed, so the first option that does not fit is the one reported.
    for (const Given& g : given) {
        if (!Takes(*command, *g.decl)) {
            *error = g.name + " applies to " + WhereItApplies(*g.decl);
            return false;
        }
    }
    // The command's own check comes last, when the file name and every option are in place, so it
    // can weigh them against each other.
    if (command->check != nullptr && !command->check(o, error)) {
        return false;
    }
    *options = o;
    return true;
}

// The counterpart of ParseOptions, which ChildArguments uses to start a gang's children with the
// parent's parsed values. The options come in declaration order, not in the order once typed.
std::vector<std::string> ToArguments(const Options& o) {
    std::vector<std::string> args{o.command};
    for (const OptionDecl* decl : AllOptions()) {
        decl->write(o, args);
    }
    if (!o.hexFile.empty()) {
        // After "--": a file whose name starts with '-' stays a file.
        args.emplace_back("--");
        args.push_back(o.hexFile);
    }
    return args;
}

std::string HelpText() {
    std::string text = "Usage: quillmark-cli COMMAND [OPTIONS]\n\n"
                       "Downloads firmware into a LIN target that runs the boot kernel, through "
                       "the\nUSB-LIN dongle, with the same library calls and status lines as "
                       "Quillmark.\n\nCommands:\n";
    for (const Command* c : Commands()) {
        std::string head = "  " + std::string(c->name);
        if (!c->operand.empty()) {
            head += " " + std::string(c->operand);
        }
        // The summaries start at column 19, the indent given to Wrap; a longer head still gets one
        // blank.
        head += std::string(head.size() < 19 ? 19 - head.size() : 1, ' ');
        text += head;
        Wrap(text, c->summary, 19, 78);
    }
    text += "\nOptions:\n";
    for (const OptionDecl* decl : AllOptions()) {
        std::string head = "  " + std::string(decl->name);
        if (!decl->alias.empty()) {
            head += ", " + std::string(decl->alias);
        }
        if (!decl->value.empty()) {
            head += " " + std::string(decl->value);
        }
        // At least two blanks before the words, so that help2man's page keeps them apart.
        if (head.size() > 17) {
            // A head of 17 characters leaves exactly two blanks before column 19. From 18 on, the
            // words start on a line of their own, indented to the same column.
            text += head + "\n" + std::string(19, ' ');
        } else {
            text += head + std::string(19 - head.size(), ' ');
        }
        // Options that belong to single commands are prefixed with their names, as in "flash: ";
        // shared ones go without.
        const std::string owners = decl->group == kGroupOwn ? DeclaredBy(*decl) + ": " : "";
        Wrap(text, owners + std::string(decl->help), 19, 78);
    }
    text += R"(
Status lines go to standard output, errors and library messages to standard
error. On a terminal a progress bar redraws in place; redirected output
holds plain lines only. Ctrl-C (also SIGTERM, SIGHUP, SIGQUIT) aborts the
running library call and leaves the device closed; further ones wait until
the record is written, and only a second SIGQUIT (Ctrl-\) ends the tool at
once. Output that cannot be written (a closed pipe) is dropped and
reported once at the end; it changes neither the run nor its exit code.

Exit codes:
)";
    // Each code's line from the outcome table, the code right-aligned before it.
    for (const records::OutcomeRow& row : records::kOutcomes) {
        const std::string code = std::to_string(row.code);
        // Five columns for the code and two blanks make the 7 that Wrap indents by: a one-digit
        // code gets four blanks before it.
        text += std::string(code.size() < 5 ? 5 - code.size() : 0, ' ') + code + "  ";
        Wrap(text, row.meaning, 7, kExitWidth);
    }
    // The numbers are taken from the constants, so this sentence stays in step with them.
    text += "With --dongles: " + std::to_string(records::kExitOk) +
            " when every target succeeded, " + std::to_string(records::kExitAborted) +
            " after Ctrl-C, otherwise\n";
    text += "the lowest exit code of the dongles that failed.\n\n";
    // The folder this system's build really uses: ~/.config/... is no Windows folder.
    Wrap(text,
         "Settings folder: " + base::UserSettingsFolderHelp("Quillmark") +
             " when installed (the program in bin/ beside share/quillmark/); beside the program "
             "otherwise, as in a build folder, an unpacked zip or a folder that holds a "
             "Quillmark.ini beside the program.",
         0, 78);
    text += R"(
Environment:
  ORVEL_DONGLE       usb (default) or sim, the simulated bench
  ORVEL_SIM_VARIANT  chip variant of the simulated kernel (0, 1, 2)
  ORVEL_SIM_FLASH    file that keeps the simulated flash across runs
  ORVEL_SIM_REALTIME
                     1: the simulated bench answers at the bus's pace
  ORVEL_SIM_FAIL     erase, program or checksum: that step of a download on
                     the simulated bench fails once
  ORVEL_SIM_SERIAL   the simulated target's serial number, hex (1E240), or
                     none: it does not answer identifier 1
  ORVEL_DONGLE_SERIAL, ORVEL_DONGLE_PORT
                     the dongle to use, as --dongle (which wins)
  ORVEL_DONGLE_LOCK_DIR
                     where a process's lock on its dongle lives (default
                     /run/lock, else /tmp)
  UMOCKDEV_DIR       set by usb-bench's test bed: the locks live there
  QUILL_RECORD       the store for --record when none is given, in place of the
                     settings' record store
  QUILL_READ_SERIAL  1: read the target's serial number as --read-serial does;
                     0: do not, whatever the settings say
  QUILL_EXPECT_TARGET
                     the target the runs are for when --expect-target is not
                     given, in place of the settings' expected target
  QUILL_SERVER_TIMEOUT
                     seconds each wait on the line's server may take (10)
  QUILL_STATION_PASSWORD, QUILL_AUDITOR_PASSWORD
                     line-setup: the passwords of the station and auditor
                     roles; a role created without one gets a generated
                     password, shown once
)";
    // The variables depend on the system, so this entry is built here; the 21 blanks match the
    // description column of the entries around it.
    text += "  " + base::UserSettingsFolderVariables() + "\n" + std::string(21, ' ') +
            "the settings folder of an installed tool\n";
    // Starts on the same line as the opening parenthesis, because the text before already ended
    // its line; a break here would put an empty line into the list.
    text += R"(  TMPDIR             where the private copy of the HEX file is made
  PGPASSFILE         libpq's password file; the sync services take the line's
                     password from /etc/quillmark/sync-USER.pgpass (or
                     ~/.config/quillmark/sync.pgpass) as a systemd credential
                     and point this at it: no password in the environment
  PGHOST, PGHOSTADDR, PGPORT, PGSERVICE, PGPASSWORD, PGSSLROOTCERT, ...
                     libpq's own variables, for the line's server; its host
                     name, too, is looked up within the server's time limit
)";
    return text;
}

} // namespace quill::cli
