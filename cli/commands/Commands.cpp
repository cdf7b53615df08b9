// The commands of quillmark-cli, in --help's order; each is declared in its own file.
#include "cli/Options.h"

namespace quill::cli {

extern const Command kFlashCommand;
extern const Command kConnectCommand;
extern const Command kResetCommand;
extern const Command kReadIdCommand;
extern const Command kDongleCommand;
extern const Command kInfoCommand;
extern const Command kHistoryCommand;
extern const Command kReportCommand;
extern const Command kSyncCommand;
extern const Command kLineSetupCommand;
extern const Command kListCommand;

namespace {

const Command* const kCommands[] = {
    &kFlashCommand,  &kConnectCommand,   &kResetCommand,   &kReadIdCommand,
    &kDongleCommand, &kInfoCommand,      &kHistoryCommand, &kReportCommand,
    &kSyncCommand,   &kLineSetupCommand, &kListCommand,
};

} // namespace

std::span<const Command* const> Commands() {
    return kCommands;
}

} // namespace quill::cli
