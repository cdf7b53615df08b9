// The command line as declarations: every option once, with its value's check, its help and how
// it is written back for a gang's children. Commands say which options they take (cli/commands/);
// the parser, the refusals of options a command does not take, and --help are made from both.
#pragma once

#include "cli/Cli.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quill::cli {

// Options that several commands share are declared once, in a group; a command takes groups and
// may declare options of its own.
enum OptionGroup : unsigned {
    kGroupGeneral = 1u << 0,   // --help, --version: any command
    kGroupOutput = 1u << 1,    // --quiet, --json
    kGroupSettings = 1u << 2,  // --settings
    kGroupDongle = 1u << 3,    // --dongle, --trace
    kGroupConnect = 1u << 4,   // --nad, --yes
    kGroupRecords = 1u << 5,   // --record, --outbox, --station
    kGroupRunFields = 1u << 6, // --meta
    kGroupOwn = 1u << 7,       // declared by a command for itself
    kGroupFirmware = 1u << 8,  // --base
};

struct OptionDecl {
    std::string_view name;  // "--checksum"
    std::string_view alias; // "-y", or empty
    std::string_view value; // what its value is called in --help; empty: a flag
    std::string_view help;  // --help's words; wrapped when shown
    OptionGroup group;
    // Takes the value (a flag gets an empty one) into `o`; false with `error` for a bad value.
    bool (*take)(Options& o, const std::string& value, std::string* error);
    // Appends the option as given to `args` (nothing when it was not given), so a child process
    // gets the parsed value and never a re-split command line.
    void (*write)(const Options& o, std::vector<std::string>& args);
};

struct CommandContext;

struct Command {
    std::string_view name;
    std::string_view operand; // "FILE.hex" when it takes a file; empty: none
    std::string_view summary; // --help's words
    unsigned groups;          // the option groups it takes
    std::span<const OptionDecl> own;
    // A run record is made (flash, connect, ...); history and sync only read the stores.
    bool recordsRun;
    // What the options together may not ask for; nullptr: anything the declarations allow.
    bool (*check)(const Options& o, std::string* error);
    int (*run)(CommandContext& context);
};

// Every command, in --help's order.
std::span<const Command* const> Commands();
const Command* FindCommand(std::string_view name);

// The options of the groups, declared once.
std::span<const OptionDecl> SharedOptions();

// The shared options, then every command's own.
std::vector<const OptionDecl*> AllOptions();

// The options of `o` as arguments in the declarations' order; the command and its file first.
std::vector<std::string> ToArguments(const Options& o);

// Checks of values some commands share.
bool ValidDongleName(std::string_view text);

} // namespace quill::cli
