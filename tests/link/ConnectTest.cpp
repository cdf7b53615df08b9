// Backend choice by environment, and a connect the way the program makes it.
#include "LinkFixture.h"
#include "ScriptedDriver.h"
#include "base/OwnPlace.h"
#include "sim/SimBench.h"

#include <cstdlib>

namespace orvel::test {
namespace {

class ConnectTest : public LinkFixture {
  protected:
    void TearDown() override {
        quill::base::UnsetEnv("ORVEL_DONGLE");
        LinkFixture::TearDown();
    }
};

TEST_F(ConnectTest, UsbBackendWithoutDongleAttached) {
    quill::base::UnsetEnv("ORVEL_DONGLE");
    platform::InstallDriver(nullptr);
    ASSERT_STREQ(platform::SelectedBackendName(), "usb");
    // This machine has no such dongle: whether libusb finds no device or no bus at all, the
    // open fails the same way.
    EXPECT_EQ(OpenDongle(text, &length), 1);
    EXPECT_EQ(Status(), "Can\xB4t find USB-Dongle, please check");
    EXPECT_EQ(State().ActiveNad, 127);
    EXPECT_EQ(State().PagesLeftToErase, 255);
}

TEST_F(ConnectTest, SimBackendByEnvironment) {
    quill::base::SetEnv("ORVEL_DONGLE", "sim");
    platform::InstallDriver(nullptr);
    ASSERT_STREQ(platform::SelectedBackendName(), "sim");
    EXPECT_EQ(OpenDongle(text, &length), 0);
    EXPECT_EQ(GetDongleStatus(text, &length), 0);
    EXPECT_EQ(Status(), "Dongle Ok");
}

TEST_F(ConnectTest, WithoutPollCallbackTheWaitLastsUntilBytesArrive) {
    ScriptedDriver driver;
    platform::InstallDriver(&driver);
    driver.replies = {{{}, {}, {}, {}, {}, {0x04}}};
    EXPECT_EQ(GetDongleStatus(text, &length), 0);
    EXPECT_EQ(driver.queueQueries, 6u);
}

struct Target {
    char variant;
    uint8_t userNad;
};

// Assign NAD names the target by the variant of the previous search ('0' after load), so only a
// K30 target takes a user NAD on the first connect; the others are connected with NAD 127.
class ConnectVariant : public LinkFixture, public ::testing::WithParamInterface<Target> {};

TEST_P(ConnectVariant, ConnectsAsTheProgramDoes) {
    const Target target = GetParam();
    sim::SimBench bench(target.variant);
    platform::InstallDriver(&bench.dongle);
    int turns = 0;
    SetCallbacks(&turns, nullptr, [](void* ctx, int32_t, int32_t) {
        ++*static_cast<int*>(ctx);
        return 0;
    });
    ASSERT_EQ(OpenDongle(text, &length), 0);
    ASSERT_EQ(GetDongleStatus(text, &length), 0);
    ASSERT_EQ(DoReadDongleIdent(1, text, &length), 0);
    ASSERT_EQ(AssignNAD(text, &length, target.userNad), 0);
    char variant = 0;
    ASSERT_EQ(InitLinKernel(text, &length, &variant), 0);
    EXPECT_EQ(variant, target.variant);
    uint8_t data[5] = {};
    ASSERT_EQ(ReadByIdentifier(text, &length, 0, data), 0);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 5),
              (std::vector<uint8_t>{0x3A, 0x00, static_cast<uint8_t>(target.variant), 0x4D, 0x00}));
    EXPECT_EQ(bench.kernel.nad, target.userNad);
    EXPECT_GT(turns, 0);
    EXPECT_FALSE(bench.dongle.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Variants, ConnectVariant,
                         ::testing::Values(Target{'0', 12}, Target{'1', 127}, Target{'2', 127}));

} // namespace
} // namespace orvel::test
