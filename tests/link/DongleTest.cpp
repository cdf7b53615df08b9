/*
 * Runs the dongle link functions against a scripted driver instead of USB hardware and checks both
 * what they return and what they ask of the driver. A test loads the reply chunks or a failing
 * status, calls one function, then compares the result code, the status text, the boxes shown and
 * the recorded writes, reads and calls. The outer list of replies holds one entry per write, and
 * its inner chunks arrive one after another, an empty chunk meaning nothing is waiting yet. Driver
 * settings persist within a test, so a case has to undo the failure of the one before it.
 */
#include "LinkFixture.h"
#include "ScriptedDriver.h"

#include <string>

namespace orvel::test {
namespace {

using Chunks = std::vector<std::vector<uint8_t>>;

class DongleTest : public LinkFixture {
  protected:
    // The base set-up goes first so that the driver and the stop setting chosen here are the ones
    // in force when the test body starts.
    void SetUp() override {
        LinkFixture::SetUp();
        platform::InstallDriver(&driver);
        // With -1 no stop interrupts a wait, so gaps in a reply are waited out; tests about
        // stopping set their own count.
        StopAfterTurns(-1);
    }
    ScriptedDriver driver;
};

TEST_F(DongleTest, ReportStatusWritesNoTerminatorAndShowsBoxOnlyForText) {
    ReportStatus("", "No error", text, &length);
    EXPECT_EQ(length, 8);
    // The ninth character is the x that was in the buffer before the call: only the eight
    // characters of the text are written, and the caller has to go by length.
    EXPECT_EQ(std::string(text, 9), "No errorx");
    EXPECT_TRUE(notices.empty());

    ReportStatus("Box text \n Download aborted.", "Short", text, &length);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Orvel-Kernel");
    EXPECT_EQ(notices[0].text, "Box text \n Download aborted.");
    EXPECT_EQ(Status(), "Short");
}

TEST_F(DongleTest, SmallExports) {
    GetDLLInfo(text, &length);
    EXPECT_EQ(length, 33);
    EXPECT_EQ(Status(), "Orvel 1.12   Release   2014-04-17");
    EXPECT_TRUE(notices.empty());

    // A NAD other than the 127 that OpenDongle sets shows that closing leaves the state alone,
    // even when done twice, and makes no driver call.
    State().ActiveNad = 9;
    EXPECT_EQ(CloseDongle(), 0);
    EXPECT_EQ(CloseDongle(), 0);
    EXPECT_EQ(State().ActiveNad, 9);
    EXPECT_TRUE(driver.calls.empty());

    // Two different contexts in a row show that the later registration replaces the earlier one,
    // and that null callbacks are stored as given.
    int first = 0;
    SetCallbacks(&first, nullptr, nullptr);
    SetCallbacks(&driver, nullptr, nullptr);
    EXPECT_EQ(State().CallbackContext, &driver);
    EXPECT_EQ(State().PollCallback, nullptr);
}

// Status 0 shows no box. Codes 17, 18 and 200 share one text, so a code without a text of its own
// still gets a box.
TEST_F(DongleTest, DriverStatusTexts) {
    const std::pair<uint32_t, const char*> cases[] = {
        {8, "Device not opened for Erase"},
        {2, "Device not found"},
        {16, "Invalid Arguments"},
        {17, "Not supported"},
        {18, "Not supported"},
        {200, "Not supported"},
    };
    ShowDriverStatus(0);
    EXPECT_TRUE(notices.empty());
    for (const auto& [code, want] : cases) {
        notices.clear();
        ShowDriverStatus(code);
        ASSERT_EQ(notices.size(), 1u) << code;
        EXPECT_EQ(notices[0].text, want) << code;
        EXPECT_EQ(notices[0].title, "Orvel-Kernel");
    }
}

TEST_F(DongleTest, OpenDongleWithoutDongleReportsAndStillSetsState) {
    // The device is looked up by description and then by serial number, so both must be empty for
    // no dongle to be found.
    driver.description.clear();
    driver.serial.clear();
    EXPECT_EQ(OpenDongle(text, &length), 1);
    // The acute accent is the single Latin-1 byte 0xB4, which makes the text 35 bytes; in UTF-8 it
    // would be 36.
    EXPECT_EQ(length, 35);
    EXPECT_EQ(Status(), "Can\xB4t find USB-Dongle, please check");
    EXPECT_EQ(State().ActiveNad, 127);
    EXPECT_EQ(State().PagesLeftToErase, 255);
    EXPECT_TRUE(notices.empty());
}

// The wrong description makes the first open fail, so the serial number is tried. The recorded
// order also shows that success ends with a close: the handle is not kept between calls.
TEST_F(DongleTest, OpenDongleFallsBackToSerialNumberAndSetsUpTheDevice) {
    driver.description = "Other Description";
    EXPECT_EQ(OpenDongle(text, &length), 0);
    EXPECT_EQ(Status(), "No error");
    const std::vector<std::string> want = {"open-desc:Zorva USB-Combi-Downloader",
                                           "open-serial:81819788", "latency:2", "purge:3", "close"};
    EXPECT_EQ(driver.calls, want);
}

TEST_F(DongleTest, OpenDongleSetupFailuresGiveUpTheHandle) {
    driver.latencyStatus = platform::kIoError;
    EXPECT_EQ(OpenDongle(text, &length), 1);
    EXPECT_EQ(Status(), "Can\xB4t set Latency Timer");
    EXPECT_FALSE(driver.open);

    // Latency has to succeed again here, since it is set before the purge and its failure would
    // hide the one under test.
    driver.latencyStatus = 0;
    driver.purgeStatus = platform::kIoError;
    EXPECT_EQ(OpenDongle(text, &length), 1);
    EXPECT_EQ(Status(), "Can\xB4t clear USB Buffers");
    EXPECT_FALSE(driver.open);
}

// The frame is 0x0B, the identifier 0x3C, eight data bytes and their checksum 0x10. Each of the
// two sends takes its own reply: 0x15 is refused, 0x06 accepted, and the second 0x06 is left
// unread.
TEST_F(DongleTest, SendFrameJudgesTheAcknowledgement) {
    const uint8_t frame[11] = {0x0B, 0x3C, 0x7F, 0x06, 0xB2, 0, 0x3A, 0, 0x30, 0x4D, 0x10};
    driver.replies = {{{0x15}}, {{0x06, 0x06}}};
    EXPECT_EQ(SendFrame(11, frame), kLinkBadAck);
    EXPECT_EQ(SendFrame(11, frame), kLinkOk);
    ASSERT_EQ(driver.writes.size(), 2u);
    EXPECT_EQ(driver.writes[0], std::vector<uint8_t>(frame, frame + 11));
    EXPECT_EQ(driver.reads.back(), 1u) << "exactly one acknowledgement byte is read";
}

// The failures follow the order of the driver calls in a send: purge, write, queue query, read.
// Each status is reset before the next is set, because an earlier failure would end the send
// first.
TEST_F(DongleTest, SendFrameLinkFailures) {
    const uint8_t frame[2] = {0x0B, 0x7D};
    driver.purgeStatus = 4;
    EXPECT_EQ(SendFrame(2, frame), kLinkPurgeFailed);
    driver.purgeStatus = 0;
    driver.writeStatus = 4;
    EXPECT_EQ(SendFrame(2, frame), kLinkWriteFailed);
    driver.writeStatus = 0;
    driver.queueStatus = 4;
    EXPECT_EQ(SendFrame(2, frame), kLinkQueueFailed);
    driver.queueStatus = 0;
    driver.readStatus = 4;
    // The read is reached only once bytes are waiting, so this case needs a reply as well.
    driver.replies = {{{0x06}}};
    EXPECT_EQ(SendFrame(2, frame), kLinkReadFailed);

    driver.serial.clear();
    driver.description.clear();
    driver.readStatus = 0;
    EXPECT_EQ(SendFrame(2, frame), kLinkPurgeFailed) << "no device fails at the first call";
}

TEST_F(DongleTest, StopWhileNothingWaitsEndsTheWaitButWaitingBytesAreRead) {
    const uint8_t frame[2] = {0x0B, 0x7D};
    StopAfterTurns(0);
    driver.replies = {{{}, {}, {0x06}}};
    EXPECT_EQ(SendFrame(2, frame), kLinkStopped);

    // The turn count restarts but the stop stays set, so these results show that waiting bytes are
    // looked at before the stop is.
    pollTurns = 0;
    driver.replies = {{{0x06}}};
    EXPECT_EQ(SendFrame(2, frame), kLinkOk) << "the byte already waiting decides";
    driver.replies = {{{0x15}}};
    EXPECT_EQ(SendFrame(2, frame), kLinkBadAck);
}

TEST_F(DongleTest, ReceiveAnswerAssemblesFragmentsAndDropsSurplus) {
    uint8_t answer[9] = {};
    // Five bytes, a gap and four more make the nine of an answer; the request that fetches them is
    // 0x0B 0x7D.
    driver.replies = {{{0, 1, 2, 3, 4}, {}, {5, 6, 7, 8}}};
    EXPECT_EQ(ReceiveAnswer(answer), kLinkOk);
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + 9),
              (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(driver.writes.back(), (std::vector<uint8_t>{0x0B, 0x7D}));

    // Eight bytes, then the ninth in a read of its own.
    std::fill(std::begin(answer), std::end(answer), uint8_t{0});
    driver.replies = {{{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}, {}, {0x99}}};
    EXPECT_EQ(ReceiveAnswer(answer), kLinkOk);
    EXPECT_EQ(std::vector<uint8_t>(answer, answer + 9),
              (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x99}));

    std::vector<uint8_t> twenty;
    for (uint8_t i = 0; i < 20; ++i)
        twenty.push_back(static_cast<uint8_t>(0x40 + i));
    driver.replies = {{twenty}};
    EXPECT_EQ(ReceiveAnswer(answer), kLinkOk);
    // A read asks for at most 12 bytes even though 20 wait. Nine of them fill the answer, ending
    // with 0x40 + 8 = 0x48, three are dropped, and 20 - 12 = 8 stay in the driver.
    EXPECT_EQ(driver.reads.back(), 12u);
    EXPECT_EQ(answer[8], 0x48);
    EXPECT_EQ(driver.pending.size(), 8u) << "the rest stays for the next buffer clearing";
}

TEST_F(DongleTest, ReceiveAnswerNoSlaveAndShortReads) {
    uint8_t answer[9] = {};
    // Eight 0xFE bytes count as no answer whatever the ninth holds, and give the same result as a
    // stop. A single leading 0xFE is ordinary data.
    driver.replies = {{{0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0x00}}};
    EXPECT_EQ(ReceiveAnswer(answer), kLinkStopped);
    driver.replies = {{{0xFE, 0, 0, 0, 0, 0, 0, 0, 0}}};
    EXPECT_EQ(ReceiveAnswer(answer), kLinkOk);

    // A short read is dropped; a stop then ends the wait with nothing kept.
    driver.shortReads = true;
    StopAfterTurns(3);
    driver.replies = {{{1, 2, 3, 4, 5, 6, 7, 8, 9}}};
    EXPECT_EQ(ReceiveAnswer(answer), kLinkStopped);
}

TEST_F(DongleTest, ReceiveValue) {
    uint32_t value = 99;
    // The value starts at the fifth byte, low byte first: 0x01 + 0x02 * 256 = 513.
    driver.replies = {{{0, 0x7F, 0x06, 0x71, 0x01, 0x02, 0x00, 0x00, 0x00}}};
    EXPECT_EQ(ReceiveValue(&value), 0);
    EXPECT_EQ(value, 513u);
    driver.queueStatus = 4;
    EXPECT_EQ(ReceiveValue(&value), 1);
    // On failure the value is set to zero, so the 513 of the call before does not linger.
    EXPECT_EQ(value, 0u);
}

// The sum adds any carry back in and is then inverted. In the first case 0x7F + 0x06 + 0xB2 =
// 0x137, which becomes 0x38; adding 0x3A, 0x30 and 0x4D gives 0xEF, inverted 0x10.
TEST_F(DongleTest, LinChecksumCases) {
    struct Case {
        uint8_t data[8];
        uint8_t want;
    };
    const Case cases[] = {
        {{0x7F, 0x06, 0xB2, 0x00, 0x3A, 0x00, 0x30, 0x4D}, 0x10},
        {{0x7F, 0x06, 0xB2, 0x00, 0x3A, 0x00, 0x31, 0x4D}, 0x0F},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x00},
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0xFF},
        {{0x7F, 0x02, 0x11, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, 0x6C},
    };
    for (const Case& c : cases) {
        uint8_t command[11] = {0x0B, 0x3C};
        std::copy(c.data, c.data + 8, command + 2);
        command[1] = 0xAA; // the protected identifier is not part of the sum
        EXPECT_EQ(LinChecksum(command), c.want);
    }
}

// Only 0x04 means success. A byte with no meaning of its own, such as 0x99, is reported as a frame
// error, and none of these replies shows a box.
TEST_F(DongleTest, GetDongleStatusReplies) {
    struct Case {
        uint8_t reply;
        uint8_t result;
        const char* text;
    };
    const Case cases[] = {{0x04, 0, "Dongle Ok"},
                          {0x06, 1, "Detect I2C-Dongle"},
                          {0x07, 1, "Dongle not Ok"},
                          {0x99, 1, "Data Frame Error"}};
    for (const Case& c : cases) {
        driver.replies = {{{c.reply}}};
        EXPECT_EQ(GetDongleStatus(text, &length), c.result) << c.text;
        EXPECT_EQ(Status(), c.text);
        EXPECT_EQ(driver.writes.back(), std::vector<uint8_t>{0x02});
    }
    EXPECT_TRUE(notices.empty());
}

// A missing dongle gives the same text as an unknown reply byte and no box, while a failed write
// shows the driver's own text in one. A stop has its own result, 6, so callers can tell it from a
// failure.
TEST_F(DongleTest, GetDongleStatusFailures) {
    driver.description.clear();
    driver.serial.clear();
    EXPECT_EQ(GetDongleStatus(text, &length), 1);
    EXPECT_EQ(Status(), "Data Frame Error");
    EXPECT_TRUE(notices.empty());

    driver.description = "Zorva USB-Combi-Downloader";
    driver.writeStatus = platform::kFailedToWriteDevice;
    EXPECT_EQ(GetDongleStatus(text, &length), 1);
    EXPECT_EQ(Status(), "Can\xB4t send Ini Data");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].text, "Failed write to Device");

    driver.writeStatus = 0;
    StopAfterTurns(2);
    EXPECT_EQ(GetDongleStatus(text, &length), 6);
    EXPECT_EQ(Status(), "Aborted waiting for Dongle Status response");
    EXPECT_EQ(notices.size(), 1u) << "a stop shows no driver box";
}

TEST_F(DongleTest, ReadDongleIdentCollectsThirtyBytes) {
    std::vector<uint8_t> ident(40);
    for (size_t i = 0; i < ident.size(); ++i)
        ident[i] = static_cast<uint8_t>('A' + i);
    const std::vector<uint8_t> first16(ident.begin(), ident.begin() + 16);
    const std::vector<uint8_t> next14(ident.begin() + 16, ident.begin() + 30);

    // The 30 bytes may come in pieces, here 16 + 14. Of the argument 0x101 only the low byte 0x01
    // is sent after the command byte 0x03.
    driver.replies = {{first16, next14}};
    EXPECT_EQ(DoReadDongleIdent(0x101, text, &length), 0);
    EXPECT_EQ(length, 30);
    EXPECT_EQ(std::string(text, 30), std::string(ident.begin(), ident.begin() + 30));
    EXPECT_EQ(driver.writes.back(), (std::vector<uint8_t>{0x03, 0x01}));

    // All 40 bytes arrive at once, yet just the first 30 make up the ident.
    driver.replies = {{ident}};
    EXPECT_EQ(DoReadDongleIdent(1, text, &length), 0);
    EXPECT_EQ(std::string(text, 30), std::string(ident.begin(), ident.begin() + 30));

    // A stop returns 1 like a failure, but with the text "No error" and no box, so the result
    // alone does not tell the two apart.
    StopAfterTurns(1);
    driver.replies = {{{}, {}, {}}};
    EXPECT_EQ(DoReadDongleIdent(1, text, &length), 1);
    EXPECT_EQ(Status(), "No error");
    EXPECT_TRUE(notices.empty());
}

// The letter in the status text names the step that failed, while the box text is the same for all
// of them.
TEST_F(DongleTest, ReadDongleIdentFailureLetters) {
    struct Case {
        const char* name;
        void (*arrange)(ScriptedDriver&);
        char letter;
    };
    const Case cases[] = {
        {"no device", [](ScriptedDriver& d) { d.description.clear(), d.serial.clear(); }, 'P'},
        {"write", [](ScriptedDriver& d) { d.writeStatus = 4; }, 'W'},
        {"queue", [](ScriptedDriver& d) { d.queueStatus = 4; }, 'Q'},
        {"read",
         [](ScriptedDriver& d) {
             d.readStatus = 4, d.replies = {{{1, 2, 3}}};
         },
         'R'},
        {"short",
         [](ScriptedDriver& d) {
             d.shortReads = true, d.replies = {{{1, 2, 3}}};
         },
         'L'},
    };
    for (const Case& c : cases) {
        // A new driver for each case keeps one case's failure settings out of the next.
        ScriptedDriver fresh;
        c.arrange(fresh);
        platform::InstallDriver(&fresh);
        notices.clear();
        EXPECT_EQ(DoReadDongleIdent(1, text, &length), 1) << c.name;
        EXPECT_EQ(Status(), std::string("Error in Dongle Ident Sequence (") + c.letter + ")");
        ASSERT_EQ(notices.size(), 1u) << c.name;
        EXPECT_EQ(notices[0].text, "Can\xB4t read Dongle Ident");
        EXPECT_FALSE(fresh.open) << c.name;
    }
    // The last case's driver is gone once the loop ends, so the fixture's own is installed again
    // before anything else can use the stale pointer.
    platform::InstallDriver(&driver);
}

} // namespace
} // namespace orvel::test
