// list: the attached FTDI devices that could be the dongle, free or busy.
#include "cli/CommandContext.h"
#include "platform/DongleChoice.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace quill::cli {
namespace {

// Lists the attached FTDI devices as one JSON line or as an aligned text table. RunList asks
// ListUsbDongles once, passes the result to Json or Table and writes the returned text to standard
// output. Errors and the note that nothing is attached go through out.Error, apart from the list.
// Both ways out conclude the session with the code returned.
std::string Json(const std::vector<orvel::platform::UsbDongle>& dongles) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const orvel::platform::UsbDongle& d : dongles) {
        list.push_back({{"serial", d.serial},
                        {"description", d.description},
                        {"port", d.port},
                        {"state", orvel::platform::DongleStateName(d.state)}});
    }
    // A device's strings are bytes: what is not UTF-8 shows as U+FFFD, never as broken JSON.
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::string Table(const std::vector<orvel::platform::UsbDongle>& dongles) {
    // Widths of the strings as shown: a control character shows as one "?", whatever its length.
    size_t serialWidth = 6;
    // The starting widths are the lengths of the headings: "Serial" has 6 letters, "Description"
    // 11 and "Port" 4. A column of short values, or a list without devices, thus still fits its
    // heading.
    size_t descriptionWidth = 11;
    size_t portWidth = 4;
    for (const auto& d : dongles) {
        serialWidth = std::max(serialWidth, Printable(d.serial).size());
        descriptionWidth = std::max(descriptionWidth, Printable(d.description).size());
        portWidth = std::max(portWidth, Printable(d.port).size());
    }
    std::string table;
    const auto cell = [](std::string_view text, size_t width) {
        std::string shown = Printable(text);
        // The widths were measured on the same Printable text, so resize only adds spaces and cuts
        // nothing off. A 4-character serial under "Serial" is padded to 6 + 2 = 8.
        shown.resize(width + 2, ' ');
        return shown;
    };
    const auto row = [&](std::string_view a, std::string_view b, std::string_view c,
                         std::string_view d) {
        // The state is the last column and gets no padding, so lines have no trailing spaces.
        table += cell(a, serialWidth) + cell(b, descriptionWidth) + cell(c, portWidth) +
                 std::string(d) + "\n";
    };
    row("Serial", "Description", "Port", "State");
    for (const auto& d : dongles) {
        row(d.serial, d.description, d.port, orvel::platform::DongleStateName(d.state));
    }
    return table;
}

int RunList(CommandContext& context) {
    std::vector<orvel::platform::UsbDongle> dongles;
    std::string error;
    // A failed query is an error with its own exit code, unlike one that succeeds and finds no
    // device.
    if (!orvel::platform::ListUsbDongles(true, &dongles, &error)) {
        context.out.Error(std::string(kTool) + ": " + Printable(error));
        context.session.Conclude(kExitNoDongle, {}, error);
        return kExitNoDongle;
    }
    // Without devices this writes an empty JSON array or just the heading line, so a reader of the
    // output still gets a well-formed answer.
    std::fputs((context.options.json ? Json(dongles) : Table(dongles)).c_str(), context.io.out);
    // Left out with --json, where the empty array already says it. The exit code stays kExitOk, so
    // scripts must look at the list to learn that nothing is attached.
    if (!context.options.json && dongles.empty()) {
        context.out.Error(std::string(kTool) + ": no FTDI device is attached");
    }
    std::fflush(context.io.out);
    context.session.Conclude(kExitOk);
    return kExitOk;
}

} // namespace

extern const Command kListCommand = {
    "list",
    "",
    "the attached FTDI devices: USB serial, description, port path, free or busy",
    kGroupOutput | kGroupSettings | kGroupDongle | kGroupRecords | kGroupRunFields,
    {},
    true,
    nullptr,
    &RunList,
};

} // namespace quill::cli
