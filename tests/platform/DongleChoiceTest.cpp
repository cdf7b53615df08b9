// Which dongle an open chooses and what it says when none opens, from what the enumeration found
// and what each try met: no USB involved.
#include "platform/DongleChoice.h"
#include "base/OwnPlace.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orvel::platform {
namespace {

// Runs the choice functions on a hand-made device list and checks which dongle they pick and what
// they report. OpenCandidates turns a choice into list indexes, ExplainOpen turns the attempts on
// such indexes into a status, a cause and a line, and MoreTelling weighs two such outcomes. The
// tables name devices by their position in kBench, so moving an entry changes what the expected
// values mean. The last test works on the process environment and the stored choice, and has to
// put both back.
constexpr const char* kDongle = "Zorva USB-Combi-Downloader";
// Starts with a blank because the expected lines append it straight after the port.
constexpr const char* kUdev = " (install the udev rule, be in the plugdev group, plug it in again)";

// The unreadable device has to stay last: a case with 3 devices takes the first three entries and
// so drops just this one.
const std::vector<UsbDongle> kBench = {
    {"81819788", kDongle, "1-1", DongleState::Free},
    {"81819789", kDongle, "1-2", DongleState::Free},
    {"A10KZP3Q", "FT232R USB UART", "1-3", DongleState::Free}, // an operator's serial cable
    {"", "", "1-4", DongleState::NoAccess},                    // strings unreadable
};

TEST(DongleChoiceTest, ExplainOpenNamesTheCauseAndTheDevice) {
    // Stands for the text a refused lock brings along. It is expected back unchanged as the
    // outcome's line, without the dongle's name put before it.
    const std::string fifo = "the dongle lock /run/lock/quillmark-dongle-1-1.lock is not a "
                             "regular file (a FIFO): remove it";
    struct Case {
        const char* what;
        DongleChoice choice;
        // The number in an attempt is an index into the devices, so {Attempt::kBusy, 1, {}} means
        // 81819789 at port 1-2.
        std::vector<Attempt> attempts;
        size_t devices; // how many of kBench are attached
        uint32_t status;
        OpenCause cause;
        std::string device;
        std::string line;
    };
    // With several failed attempts the more telling one decides, not the last: after a refused
    // lock on index 0 and a busy index 1, the device is index 0. The wording follows the attempts
    // and not the devices attached: one busy attempt names that dongle, though kBench holds a
    // second one, while two give "all 2 dongles" and leave the device empty, as no single one is
    // to blame.
    const Case cases[] = {
        {"opened",
         {},
         {{Attempt::kOpened, 0, {}}},
         4,
         kOk,
         OpenCause::kOpened,
         "dongle 81819788 at port 1-1",
         ""},
        {"the only one is busy",
         {},
         {{Attempt::kBusy, 0, {}}},
         4,
         kDeviceNotOpened,
         OpenCause::kInUse,
         "dongle 81819788 at port 1-1",
         "dongle 81819788 at port 1-1 is in use by another program"},
        {"a busy one skipped",
         {},
         {{Attempt::kBusy, 0, {}}, {Attempt::kOpened, 1, {}}},
         4,
         kOk,
         OpenCause::kOpened,
         "dongle 81819789 at port 1-2",
         ""},
        {"all busy",
         {},
         {{Attempt::kBusy, 0, {}}, {Attempt::kBusy, 1, {}}},
         4,
         kDeviceNotOpened,
         OpenCause::kInUse,
         "",
         "all 2 dongles attached are in use by another program (81819788 at 1-1, 81819789 at "
         "1-2)"},
        {"busy, then no permission",
         {},
         {{Attempt::kBusy, 0, {}}, {Attempt::kNoAccess, 1, {}}},
         4,
         kDeviceNotOpened,
         OpenCause::kNoPermission,
         "dongle 81819789 at port 1-2",
         std::string("no permission to open dongle 81819789 at port 1-2") + kUdev},
        {"the USB library failed",
         {},
         {{Attempt::kFailed, 0, "LIBUSB_ERROR_IO"}},
         4,
         kDeviceNotOpened,
         OpenCause::kOther,
         "dongle 81819788 at port 1-1",
         "dongle 81819788 at port 1-1 cannot be opened: LIBUSB_ERROR_IO"},
        {"a refused lock says more than a busy one",
         {},
         {{Attempt::kLockRefused, 0, fifo}, {Attempt::kBusy, 1, {}}},
         4,
         kDeviceNotOpened,
         OpenCause::kOther,
         "dongle 81819788 at port 1-1",
         fifo},
        {"the chosen serial is not attached",
         {"99", ""},
         {},
         4,
         kDeviceNotFound,
         OpenCause::kNotAttached,
         "dongle with serial 99",
         "no dongle with serial 99 is attached"},
        {"the chosen port holds another device",
         {"", "1-3"},
         {},
         4,
         kDeviceNotFound,
         OpenCause::kNotAttached,
         "the device with port 1-3",
         "the device with port 1-3 is not a dongle (serial A10KZP3Q, description \"FT232R USB "
         "UART\")"},
        {"the chosen port refuses this user",
         {"", "1-4"},
         {},
         4,
         kDeviceNotFound,
         OpenCause::kNoPermission,
         "the device at port 1-4",
         std::string("no permission to open the device at port 1-4") + kUdev},
        {"no choice, one device unreadable",
         {},
         {},
         4,
         kDeviceNotFound,
         OpenCause::kNoPermission,
         "the USB device at port 1-4",
         std::string("no permission to open the USB device at port 1-4") + kUdev},
        {"no choice, nothing fits", {}, {}, 3, kDeviceNotFound, OpenCause::kNotAttached, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With no choice and no attempts, 4 devices give kNoPermission because of port 1-4, while
        // 3 give kNotAttached with an empty line.
        const std::vector<UsbDongle> devices(kBench.begin(), kBench.begin() + c.devices);
        const OpenOutcome o = ExplainOpen(devices, c.choice, c.attempts);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.cause, c.cause);
        EXPECT_EQ(o.device, c.device);
        EXPECT_EQ(o.line, c.line);
        // Holds for the opened cases too: ExplainOpen describes an open and leaves the handle at
        // 0.
        EXPECT_EQ(o.handle, 0u);
    }
}

TEST(DongleChoiceTest, CandidatesFollowTheChoiceAndTheName) {
    struct Case {
        DongleChoice choice;
        const char* name;
        // Tells what the name is compared with: the description if true, the serial if false.
        bool byDescription;
        std::vector<size_t> order;
    };
    // Serial 81819789 belongs to index 1 and port 1-1 to index 0, so asking for both leaves no
    // candidate. A chosen port does not lift the check of the name either, which is why 1-3 yields
    // nothing.
    const Case cases[] = {
        {{}, kDongle, true, {0, 1}},
        {{}, "81819789", false, {1}},
        {{"81819789", ""}, kDongle, true, {1}},
        {{"", "1-1"}, kDongle, true, {0}},
        {{"81819789", "1-1"}, kDongle, true, {}}, // both must match
        {{"", "1-3"}, kDongle, true, {}},         // the cable is no dongle
    };
    for (const Case& c : cases)
        EXPECT_EQ(OpenCandidates(kBench, c.choice, c.name, c.byDescription), c.order)
            << c.choice.Describe() << " / " << c.name;
}

// The library's open by serial follows a failed open by description: its "not found" must not
// hide why the first one failed, yet a line says more than none.
TEST(DongleChoiceTest, TheMoreTellingOfTwoOpens) {
    // Status and device are the same in all outcomes made here, so cause and line alone can
    // decide.
    const auto failed = [](OpenCause cause, std::string line = {}) {
        return OpenOutcome::Failed(kDeviceNotFound, cause, {}, std::move(line));
    };
    struct Case {
        OpenOutcome first, second;
        bool firstWins;
    };
    // The second and fourth cases show that a later outcome wins if it tells more than "not
    // attached". The last one shows the limit: kOther without a line explains nothing, so even
    // kNotAttached is preferred to it.
    const Case cases[] = {
        {failed(OpenCause::kInUse), failed(OpenCause::kNotAttached), true},
        {failed(OpenCause::kNotAttached), failed(OpenCause::kNoPermission), false},
        {failed(OpenCause::kOther, "cannot be opened"), failed(OpenCause::kNotAttached), true},
        {failed(OpenCause::kNotAttached), failed(OpenCause::kOther, "refused lock"), false},
        {failed(OpenCause::kOther), failed(OpenCause::kNotAttached), false},
    };
    for (const Case& c : cases) {
        // The result refers to one of the two arguments, so both must outlive it. Comparing
        // addresses tells which one was returned even where the contents are alike.
        const OpenOutcome& told = MoreTelling(c.first, c.second);
        EXPECT_EQ(&told, c.firstWins ? &c.first : &c.second)
            << static_cast<int>(c.first.cause) << " / " << static_cast<int>(c.second.cause);
    }
}

// The caller's choice stands in for the environment's, and the environment is the default.
TEST(DongleChoiceTest, AChoiceGivenReplacesTheEnvironmentsUntilWithdrawn) {
    quill::base::SetEnv("ORVEL_DONGLE_SERIAL", "81819788");
    quill::base::SetEnv("ORVEL_DONGLE_PORT", "1-1");
    EXPECT_EQ(CurrentDongleChoice().Describe(), "serial 81819788 at port 1-1");
    // The text is sorted by its form: "1-2.3" becomes a port, "A10KZP3Q" a serial. The given
    // choice replaces the environment's as a whole, so the serial from the environment does not
    // show up beside the port.
    SetDongleChoice(DongleChoiceFromText("1-2.3"));
    EXPECT_EQ(CurrentDongleChoice().Describe(), "port 1-2.3");
    SetDongleChoice(DongleChoiceFromText("A10KZP3Q"));
    EXPECT_EQ(CurrentDongleChoice().Describe(), "serial A10KZP3Q");
    EXPECT_EQ(std::getenv("ORVEL_DONGLE_SERIAL"), std::string("81819788")); // left alone
    // An empty optional withdraws the choice, and the environment's serial and port count again.
    SetDongleChoice(std::nullopt);
    EXPECT_EQ(CurrentDongleChoice().Describe(), "serial 81819788 at port 1-1");
    // The environment belongs to the whole process: left set, these would steer later tests that
    // read the current choice.
    quill::base::UnsetEnv("ORVEL_DONGLE_SERIAL");
    quill::base::UnsetEnv("ORVEL_DONGLE_PORT");
}

} // namespace
} // namespace orvel::platform
