// Choosing among several dongles, and the pieces of a gang flash that need no device.
#include "cli/Gang.h"
#include "platform/DongleChoice.h"

#include <gtest/gtest.h>

namespace quill::cli {
namespace {

using orvel::platform::DongleChoice;
using orvel::platform::UsbDongle;

TEST(DongleChoiceTest, PortPathsAndSerials) {
    const struct {
        const char* text;
        bool port;
    } cases[] = {
        {"1-2", true},       {"1-2.3", true},  {"12-1.4.2", true}, {"81819788", false},
        {"A6008isP", false}, {"1-", false},    {"-2", false},      {"1-2.", false},
        {"1-.2", false},     {"1.2-3", false}, {"1-2-3", false},   {"", false},
        {"FT1-2", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvel::platform::LooksLikePortPath(c.text), c.port) << c.text;
    }
}

TEST(DongleChoiceTest, Candidates) {
    const std::string dongle = "Zorva USB-Combi-Downloader";
    const std::vector<UsbDongle> devices = {
        {"81819788", dongle, "1-1", {}},
        {"A1", dongle, "1-2", {}},
        {"B2", "FT232R USB UART", "1-3", {}},
        {"81819788", "Renamed", "2-1.4", {}},
    };
    using V = std::vector<size_t>;
    const struct {
        DongleChoice choice;
        bool byDescription;
        std::string name;
        V expected;
    } cases[] = {
        // Nothing chosen: every device the open asks for, in the order given (port order).
        {{}, true, dongle, V{0, 1}},
        {{}, false, "81819788", V{0, 3}},
        {{}, true, "nothing", V{}},
        // A choice narrows to that device, and it must still be one the open asks for.
        {{"A1", ""}, true, dongle, V{1}},
        {{"", "2-1.4"}, true, dongle, V{}},
        {{"", "2-1.4"}, false, "81819788", V{3}},
        {{"B2", ""}, true, dongle, V{}},
        {{"81819788", "1-1"}, true, dongle, V{0}},
        {{"81819788", "1-2"}, true, dongle, V{}},
        {{"ZZ", ""}, true, dongle, V{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvel::platform::OpenCandidates(devices, c.choice, c.name, c.byDescription),
                  c.expected)
            << c.choice.Describe() << " / " << c.name;
    }
}

TEST(GangTest, ChildArguments) {
    using A = std::vector<std::string>;
    EXPECT_EQ(ChildArguments(A{"flash", "x.hex", "--dongles", "all", "--record", "r"}, "1-2"),
              (A{"flash", "x.hex", "--record", "r", "--dongle", "1-2", "--progress-lines"}));
    EXPECT_EQ(ChildArguments(A{"--dongles=A,B", "flash", "--progress-lines", "--", "--x.hex"}, "A"),
              (A{"flash", "--dongle", "A", "--progress-lines", "--", "--x.hex"}));
}

TEST(GangTest, ExitCode) {
    EXPECT_EQ(GangExitCode({0, 0, 0}, false), 0);
    EXPECT_EQ(GangExitCode({0, 7, 3, 0}, false), 3);
    EXPECT_EQ(GangExitCode({0, 1}, false), 1);
    EXPECT_EQ(GangExitCode({0, 7}, true), kExitAborted);
    EXPECT_EQ(GangExitCode({}, false), 0);
}

} // namespace
} // namespace quill::cli
