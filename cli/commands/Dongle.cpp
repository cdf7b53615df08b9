// dongle: the dongle's status and identification, without the target.
#include "Orvel_Core.h"
#include "cli/CommandContext.h"
#include "cli/Interrupt.h"
#include "config/AppData.h"
#include "platform/Driver.h"
#include "platform/Gate.h"

namespace quill::cli {
namespace {

// Gives the library the Ctrl-C state while one of its calls runs; RunDongle asks Interrupted()
// again afterwards to tell an abort from a dongle failure.
int PollForInterrupt(void* /*context*/, int32_t /*value*/, int32_t /*spare*/) {
    return Interrupted() ? 1 : 0;
}

std::string HexBytes(std::string_view bytes) {
    std::string out;
    char text[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The four bytes hold a blank, two digits and the terminator. Without the cast a negative
        // char such as 0xAB would widen to FFFFFFAB and be cut short.
        std::snprintf(text, sizeof text, i == 0 ? "%02X" : " %02X",
                      static_cast<unsigned char>(bytes[i]));
        out += text;
    }
    return out;
}

int RunDongle(CommandContext& context) {
    Console& out = context.out;
    records::RunRecord& record = context.session.Record();
    const TraceScope trace(context.options.trace, out);
    SetCallbacks(nullptr, nullptr, &PollForInterrupt);

    // The library calls below share this buffer and length, so a text needed later must be copied
    // out before the next call.
    char text[256] = {};
    uint8_t length = 0;
    int code = kExitOk;
    std::string message;
    std::string status;
    const auto libraryLine = [&] { return "      " + std::string(text, length); };
    out.Status("  Dongle (" + std::string(orvel::platform::SelectedBackendName()) + ")");
    if (OpenDongle(text, &length) != 0) {
        out.ErrorLatin1(libraryLine());
        message.assign(text, length);
        code = Interrupted() ? kExitAborted : kExitNoDongle;
        if (code == kExitNoDongle) {
            NoDongleHint(context);
        }
    } else if (GetDongleStatus(text, &length) != 0) {
        out.ErrorLatin1(libraryLine());
        message.assign(text, length);
        code = Interrupted() ? kExitAborted : kExitNoDongle;
    } else {
        // Copied now because reading the identification overwrites `text`.
        status.assign(text, length);
        out.Status("  Status           " + Latin1ToUtf8(status));
        if (DoReadDongleIdent(1, text, &length) == 0) {
            const std::string_view ident(text, length);
            // Without a zero byte, find gives npos and the whole text is kept. For the bytes 41 42
            // 00 01 this shows "AB", while the hex line shows all four.
            const std::string shown(ident.substr(0, ident.find('\0')));
            record.dongle = shown;
            out.Status("  Identification   " + Latin1ToUtf8(shown));
            out.Status("  Ident bytes      " + HexBytes(ident));
            context.events.Emit("dongle", {{"status", Latin1ToUtf8(status)},
                                           {"identification", Latin1ToUtf8(shown)},
                                           {"ident_bytes", HexBytes(ident)}});
        } else {
            out.ErrorLatin1("      Can\xB4t read Dongle Ident");
            // The operator sees the fixed line above; the session gets the library's own text.
            message.assign(text, length);
            code = Interrupted() ? kExitAborted : kExitNoDongle;
        }
    }
    // Success and failure both arrive here, so the callback is removed and the session concluded
    // on each path.
    SetCallbacks(nullptr, nullptr, nullptr);
    context.openDevices = orvel::platform::OpenDevices();
    context.session.Conclude(code, "dongle", message);
    return code;
}

} // namespace

// `extern` gives this const object external linkage, which the command table in Commands.cpp needs
// to link to it.
extern const Command kDongleCommand = {
    "dongle",
    "",
    "the dongle's status and identification",
    kGroupOutput | kGroupSettings | kGroupDongle | kGroupRecords | kGroupRunFields,
    {},
    true,
    nullptr,
    &RunDongle,
};

} // namespace quill::cli
