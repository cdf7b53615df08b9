// The usb backend over FTDI's D2XX driver, with the stand-in ftd2xx.dll in its place (Windows
// only): the device list, the dongle choice among several, busy dongles, and the calls on the
// handle it opened.
#include "base/Loader.h"
#include "base/OwnPlace.h"
#include "platform/DongleChoice.h"
#include "platform/Driver.h"
#include "platform/UsbDevices.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel::platform {
namespace {

constexpr const char* kDescription = "Zorva USB-Combi-Downloader";

class D2xxBackend : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Three dongles; the driver the backend then loads by name is this one, already loaded.
        quill::base::SetEnv("ORVEL_D2XX_DEVICES", "3");
        std::string error;
        ASSERT_NE(quill::base::LoadLibraryFile(QUILL_STANDIN_D2XX, &error), nullptr) << error;
    }
    void TearDown() override { SetDongleChoice(std::nullopt); }
};

TEST_F(D2xxBackend, ListsEveryDongleWithSerialDescriptionPortAndState) {
    std::vector<UsbDongle> dongles;
    std::string error;
    ASSERT_TRUE(ListUsbDongles(true, &dongles, &error)) << error;
    ASSERT_EQ(dongles.size(), 3u);
    const char* serials[] = {"81819788", "81819789", "81819790"};
    const char* ports[] = {"1-1", "1-2", "1-3"};
    for (size_t i = 0; i < dongles.size(); ++i) {
        EXPECT_EQ(dongles[i].serial, serials[i]);
        EXPECT_EQ(dongles[i].description, kDescription);
        EXPECT_EQ(dongles[i].port, ports[i]);
        EXPECT_EQ(dongles[i].state, DongleState::Free);
    }
}

TEST_F(D2xxBackend, TheChosenDongleIsOpenedAndBusyForAnotherOpenUntilClosed) {
    SetDongleChoice(DongleChoiceFromText("1-2"));
    const auto driver = MakeUsbDriver();
    const OpenOutcome opened = driver->OpenWithCause(kDescription, kOpenByDescription);
    ASSERT_EQ(opened.status, kOk) << opened.line;
    EXPECT_EQ(LastOpenedDevice().serial, "81819789");
    EXPECT_EQ(LastOpenedDevice().port, "1-2");

    std::vector<UsbDongle> dongles;
    std::string error;
    ASSERT_TRUE(ListUsbDongles(true, &dongles, &error)) << error;
    EXPECT_EQ(dongles[1].state, DongleState::Busy);
    EXPECT_EQ(dongles[0].state, DongleState::Free);

    const auto other = MakeUsbDriver();
    const OpenOutcome refused = other->OpenWithCause(kDescription, kOpenByDescription);
    EXPECT_NE(refused.status, kOk);
    EXPECT_EQ(refused.cause, OpenCause::kInUse) << refused.line;

    // Without a choice, the next free one is taken.
    SetDongleChoice(std::nullopt);
    const OpenOutcome next = other->OpenWithCause(kDescription, kOpenByDescription);
    ASSERT_EQ(next.status, kOk) << next.line;
    EXPECT_EQ(LastOpenedDevice().serial, "81819788");
    EXPECT_EQ(other->Close(next.handle), kOk);
    EXPECT_EQ(driver->Close(opened.handle), kOk);
    EXPECT_EQ(driver->Close(opened.handle), kInvalidHandle) << "closed already";
}

TEST_F(D2xxBackend, CallsOnTheOpenedHandleAnswerTheDriversStatus) {
    const auto driver = MakeUsbDriver();
    DeviceHandle handle = 0;
    ASSERT_EQ(driver->Open(kDescription, kOpenByDescription, &handle), kOk);
    EXPECT_EQ(driver->SetLatencyTimer(handle, 2), kOk);
    EXPECT_EQ(driver->Purge(handle, kPurgeRx | kPurgeTx), kOk);
    uint32_t waiting = 99;
    EXPECT_EQ(driver->GetQueueStatus(handle, &waiting), kOk);
    EXPECT_EQ(waiting, 0u);
    uint8_t buffer[16];
    uint32_t got = 99;
    EXPECT_EQ(driver->Read(handle, buffer, sizeof buffer, &got), kOk);
    EXPECT_EQ(got, 0u) << "nothing waits, and the read does not wait for it";
    EXPECT_EQ(driver->SetLatencyTimer(handle + 1, 2), kInvalidHandle);
    EXPECT_EQ(driver->Close(handle), kOk);
    EXPECT_EQ(driver->Purge(handle, kPurgeRx), kInvalidHandle);
}

// A dongle that stops taking bytes: the driver's write gives up at the time limit the backend set
// (by default it would wait for ever) and answers FT_OK with fewer bytes written, which is a
// failed write, not a sent frame.
TEST_F(D2xxBackend, AWriteTheDongleStopsTakingFailsAtItsTimeLimit) {
    const auto driver = MakeUsbDriver();
    DeviceHandle handle = 0;
    ASSERT_EQ(driver->Open(kDescription, kOpenByDescription, &handle), kOk);
    const uint8_t frame[] = {0x55, 0x3C, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    uint32_t written = 99;
    EXPECT_EQ(driver->Write(handle, frame, sizeof frame, &written), kOk);
    EXPECT_EQ(written, sizeof frame);

    quill::base::SetEnv("ORVEL_D2XX_STALL", "1");
    EXPECT_EQ(driver->Write(handle, frame, sizeof frame, &written), kFailedToWriteDevice);
    EXPECT_EQ(written, 0u);
    quill::base::UnsetEnv("ORVEL_D2XX_STALL");
    EXPECT_EQ(driver->Close(handle), kOk);
}

TEST_F(D2xxBackend, ADongleNotAttachedIsSaidByItsChoice) {
    SetDongleChoice(DongleChoiceFromText("12345678"));
    const auto driver = MakeUsbDriver();
    const OpenOutcome none = driver->OpenWithCause(kDescription, kOpenByDescription);
    EXPECT_EQ(none.status, kDeviceNotFound);
    EXPECT_EQ(none.cause, OpenCause::kNotAttached);
    EXPECT_EQ(none.line, "no dongle with serial 12345678 is attached");
}

} // namespace
} // namespace orvel::platform
