// Erasing, programming and verifying pages and writing page 0, checked on what the simulated
// dongle received and on what the simulated target's flash holds afterwards.
#include "FlashFixture.h"

#include <algorithm>
#include <random>

namespace orvel::test {
namespace {

using Frame = std::vector<uint8_t>;

// Classic LIN checksum, written out here so the library's own is not checked against itself.
uint8_t ReferenceChecksum(const uint8_t* data8) {
    // Adds with end-around carry: dropping 256 and adding the carry back is the same as
    // subtracting 255. For 7F 06 31 FF 00 05 00 01 the sum reaches 0x1B5 at the fourth byte, folds
    // to 0xB6 and ends at 0xBC; its inverse is 0x43, the last byte of the erase request in
    // RequestsCarryTheirLayout.
    unsigned sum = 0;
    for (int i = 0; i < 8; ++i) {
        sum += data8[i];
        if (sum > 255)
            sum -= 255;
    }
    return static_cast<uint8_t>(~sum);
}

Frame Request(uint8_t nad, uint8_t pci, uint8_t sid, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4,
              uint8_t d5) {
    // The checksum covers the eight bytes from the NAD on, indexes 2 to 9, and goes to index 10;
    // the first two bytes stay outside it.
    Frame f = {0x0B, 0x3C, nad, pci, sid, d1, d2, d3, d4, d5, 0};
    f[10] = ReferenceChecksum(f.data() + 2);
    return f;
}
// Erase and Verify differ only in d2, 0 for erase and 1 for verify, so a hook that looks at sid
// 0x31 alone matches both. They carry the page in d3, whereas Write carries it in d1.
Frame Erase(uint8_t nad, uint8_t page) {
    return Request(nad, 0x06, 0x31, 0xFF, 0, page, 0, 1);
}
Frame Write(uint8_t nad, uint8_t page) {
    return Request(nad, 0x04, 0x34, page, 0, 1, 0xFF, 0xFF);
}
Frame Verify(uint8_t nad, uint8_t page) {
    return Request(nad, 0x06, 0x31, 0xFF, 1, page, 0, 1);
}
const Frame kSlaveResponseRequest = {0x0B, 0x7D};

// The data block the kernel must receive for `commands` commands of a page of `image`.
Frame DataBlock(const uint8_t* pageBytes, uint32_t commands) {
    // The commands of a page go out as one block of 11 bytes each, so 512 commands make 5632
    // bytes. The NAD is fixed at 0x7F, whatever address the node was given. Four times `commands`
    // must not exceed the bytes behind pageBytes.
    Frame block;
    for (uint32_t k = 0; k < commands; ++k) {
        const uint8_t* b = pageBytes + 4 * k;
        const Frame f = Request(0x7F, 0x05, 0x36, b[0], b[1], b[2], b[3], 0xFF);
        block.insert(block.end(), f.begin(), f.end());
    }
    return block;
}

int StopAfterManyTurns(void* context, int32_t value, int32_t spare) {
    EXPECT_EQ(value, -1);
    EXPECT_EQ(spare, 0);
    // Returns 1 from the 1001st call on, to end a wait that would otherwise go on without limit.
    // The count is not reset within a test, so it covers all library calls of that test together.
    return ++*static_cast<int*>(context) > 1000 ? 1 : 0;
}

class ProgramTest : public FlashTest {
  protected:
    void SetUp() override {
        FlashTest::SetUp();
        // The callbacks are set before the dongle is opened, so that opening it is already covered
        // by the turn limit. The counter is a member because the library calls back with its
        // address long after SetUp has returned.
        SetCallbacks(&pollTurns, nullptr, &StopAfterManyTurns);
        // As the program connects: the wildcard NAD, and the erase counter at 255.
        ASSERT_EQ(OpenDongle(text, &length), 0);
        // Forgets what opening the dongle sent, so that Writes() and the exchange index in the
        // fault hooks begin with the test's own first request.
        bench.dongle.ResetCounters();
    }

    // Imports, arms the erase counter and erases every marked page, then forgets what was sent.
    void ImportAndErase(const std::vector<std::string>& records) {
        ASSERT_EQ(Import(HexFile(records)), 0) << Status();
        // ImportInfo has to come before the erases, as it sets the counter they count down to 0;
        // DoPageWrite refuses to program while that counter is not 0.
        const Info info = ImportInfo();
        uint8_t erased = 0;
        for (uint32_t n = 0; n < info.pagesToErase; ++n)
            ASSERT_EQ(DoPageErase(text, &length, &erased), 0) << Status();
        bench.dongle.ResetCounters();
        notices.clear();
        pauses.clear();
    }

    const std::vector<Frame>& Writes() const { return bench.dongle.Writes(); }

    // This and TargetPage return copies, so a page taken before a call can be compared with the
    // same page after it. `page` must be below kPageCount.
    std::vector<uint8_t> ImagePage(uint32_t page) const {
        const auto& image = Flash().FlashImage;
        return {image.begin() + page * kPageSize, image.begin() + (page + 1) * kPageSize};
    }
    std::vector<uint8_t> TargetPage(uint32_t page) const {
        const auto& flash = bench.kernel.Flash();
        return {flash.begin() + page * kPageSize, flash.begin() + (page + 1) * kPageSize};
    }

    int pollTurns = 0;
};

TEST_F(ProgramTest, RequestsCarryTheirLayout) {
    // 0x2810 lies in page 5, which starts at 0x2800. The data begin 0x10 bytes in, so command 4 is
    // the first with file bytes, and it starts at byte 4 * 11 = 44 of the block.
    ASSERT_EQ(Import(HexFile({Data(0x2810, Bytes(16, 0x30))})), 0);
    ImportInfo();
    uint8_t erased = 0;
    ASSERT_EQ(DoPageErase(text, &length, &erased), 0);
    EXPECT_EQ(erased, 1);
    EXPECT_EQ(Status(), "No error");
    ASSERT_EQ(Writes().size(), 1u);
    EXPECT_EQ(Writes()[0],
              (Frame{0x0B, 0x3C, 0x7F, 0x06, 0x31, 0xFF, 0x00, 0x05, 0x00, 0x01, 0x43}));

    uint8_t allErased = 0xEE;
    ASSERT_EQ(DoPageWrite(text, &length, &allErased), 0) << Status();
    EXPECT_EQ(allErased, 1);
    EXPECT_EQ(Status(), "No error");
    ASSERT_EQ(Writes().size(), 5u);
    EXPECT_EQ(Writes()[1], Write(0x7F, 5));
    ASSERT_EQ(Writes()[2].size(), 5632u);
    // Command 4 carries image bytes 0x2810 to 0x2813.
    EXPECT_EQ(Frame(Writes()[2].begin() + 44, Writes()[2].begin() + 55),
              (Frame{0x0B, 0x3C, 0x7F, 0x05, 0x36, 0x30, 0x31, 0x32, 0x33, 0xFF, 0x7E}));
    EXPECT_EQ(Writes()[2], DataBlock(ImagePage(5).data(), 512));
    EXPECT_EQ(Writes()[3], Verify(0x7F, 5));
    EXPECT_EQ(Writes()[4], kSlaveResponseRequest);
    EXPECT_EQ(pauses, std::vector<uint32_t>{100});
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(Flash().PageTable[5].writeFlag, 0);
    EXPECT_EQ(TargetPage(5), ImagePage(5));
}

TEST_F(ProgramTest, PagesGoInAscendingOrderAndDataCommandsUseTheWildcard) {
    uint8_t newNad = 0x15;
    ASSERT_EQ(AssignNAD(text, &length, newNad), 0) << Status();
    ASSERT_EQ(bench.kernel.nad, newNad);
    ASSERT_EQ(Import(HexFile(
                  {Data(0x2800, Bytes(16)), Data(0x0000, Bytes(16)), Data(0x1800, Bytes(16))})),
              0);
    ASSERT_EQ(ImportInfo().pagesToErase, 3);
    bench.dongle.ResetCounters();

    uint8_t erased = 0;
    for (int n = 0; n < 3; ++n)
        ASSERT_EQ(DoPageErase(text, &length, &erased), 0) << Status();
    EXPECT_EQ(Writes(), (std::vector<Frame>{Erase(newNad, 0), Erase(newNad, 3), Erase(newNad, 5)}));
    EXPECT_EQ(State().PagesLeftToErase, 0);

    bench.dongle.ResetCounters();
    uint8_t allErased = 0;
    for (int n = 0; n < 3; ++n)
        ASSERT_EQ(DoPageWrite(text, &length, &allErased), 0) << Status();
    const std::vector<uint8_t> page0 = ImagePage(0);
    const std::vector<uint8_t> page3 = ImagePage(3);
    const std::vector<uint8_t> page5 = ImagePage(5);
    // Page 0 gets 510 commands, 510 * 4 = 0x7F8 bytes, which leaves the reserved location and the
    // checksum word to DoWriteCRC. The data blocks keep the wildcard NAD while the write and
    // verify requests carry the new one.
    EXPECT_EQ(Writes(), (std::vector<Frame>{Write(newNad, 0), DataBlock(page0.data(), 510),
                                            Verify(newNad, 0), kSlaveResponseRequest,
                                            Write(newNad, 3), DataBlock(page3.data(), 512),
                                            Verify(newNad, 3), kSlaveResponseRequest,
                                            Write(newNad, 5), DataBlock(page5.data(), 512),
                                            Verify(newNad, 5), kSlaveResponseRequest}));
    EXPECT_EQ(Writes()[1].size(), 5610u);

    bench.dongle.ResetCounters();
    ASSERT_EQ(DoWriteCRC(text, &length, 0), 0) << Status();
    ASSERT_EQ(Writes().size(), 4u);
    EXPECT_EQ(Writes()[0], Write(newNad, 0));
    // DoWriteCRC has put the word into the image by now, so the image page must be read after the
    // call. It sends all 512 commands, of which the first 510 repeat what the target already
    // holds.
    EXPECT_EQ(Writes()[1], DataBlock(ImagePage(0).data(), 512));
    EXPECT_EQ(Writes()[1].size(), 5632u);
    EXPECT_EQ(Writes()[2], Verify(newNad, 0));
    EXPECT_EQ(pauses, (std::vector<uint32_t>{100, 100, 100, 100}));
}

TEST_F(ProgramTest, ProgrammingRefusedWhilePagesAreUnerased) {
    // Right after opening the dongle the counter stands at 255.
    ASSERT_EQ(State().PagesLeftToErase, 255);
    ASSERT_EQ(Import(HexFile({Data(0x0800, Bytes(4)), Data(0x1000, Bytes(4))})), 0);
    uint8_t allErased = 0xEE;
    EXPECT_EQ(DoPageWrite(text, &length, &allErased), 1);
    EXPECT_EQ(Status(), "Abort programming, not all pages erased");
    EXPECT_EQ(allErased, 0);

    // One of two marked pages erased.
    ImportInfo();
    uint8_t erased = 0;
    ASSERT_EQ(DoPageErase(text, &length, &erased), 0);
    bench.dongle.ResetCounters();
    allErased = 0xEE;
    EXPECT_EQ(DoPageWrite(text, &length, &allErased), 1);
    EXPECT_EQ(Status(), "Abort programming, not all pages erased");
    EXPECT_EQ(allErased, 0);
    EXPECT_TRUE(Writes().empty());
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(Flash().PageTable[2].writeFlag, 1);
}

TEST_F(ProgramTest, NothingMarkedEndsBothLoops) {
    ASSERT_EQ(Import(HexFile({})), 0);
    const Info info = ImportInfo();
    ASSERT_EQ(info.pagesToErase, 0);

    uint8_t erased = 0xEE;
    // Result 2 tells the erase loop that nothing is left; it is kept apart from the failure result
    // 1, though it also raises a box. DoPageWrite has no such answer below and returns 1 when no
    // page is left.
    EXPECT_EQ(DoPageErase(text, &length, &erased), 2);
    EXPECT_EQ(Status(), "Page limit reached");
    EXPECT_EQ(notices, std::vector<std::string>{"No more pages to erase !."});
    EXPECT_EQ(erased, 0);

    // The download ends here with a clear line instead of writing a checksum word into a
    // page 0 that was never erased.
    uint8_t allErased = 0;
    EXPECT_EQ(DoPageWrite(text, &length, &allErased), 1);
    EXPECT_EQ(Status(), "No page left to program");
    EXPECT_EQ(allErased, 1);
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_TRUE(Writes().empty());
    EXPECT_TRUE(pauses.empty());
}

TEST_F(ProgramTest, FailedEraseIsNotCountedAndNotRepeated) {
    ASSERT_EQ(Import(HexFile({Data(0x0800, Bytes(4)), Data(0x1000, Bytes(4))})), 0);
    ImportInfo();
    bench.dongle.SetFaultHook([](const sim::Exchange& e) {
        return e.index == 0 ? sim::Fault::WrongAck : sim::Fault::None;
    });
    uint8_t erased = 0xEE;
    EXPECT_EQ(DoPageErase(text, &length, &erased), 1);
    EXPECT_EQ(Status(), "Error in Erase Sequence");
    EXPECT_EQ(notices, std::vector<std::string>{"Error in Erase Sequence ! \n Download aborted."});
    EXPECT_EQ(erased, 0);
    // The erase flag goes even though the erase failed, so the next call moves on to page 2. The
    // counter does not go down with it: it ends at 1 rather than 0, and that keeps DoPageWrite
    // from programming a page that may not be erased.
    EXPECT_EQ(Flash().PageTable[1].eraseFlag, 0);
    EXPECT_EQ(State().PagesLeftToErase, 2);

    EXPECT_EQ(DoPageErase(text, &length, &erased), 0);
    EXPECT_EQ(Writes().back(), Erase(0x7F, 2));
    EXPECT_EQ(State().PagesLeftToErase, 1);
    uint8_t allErased = 0;
    EXPECT_EQ(DoPageWrite(text, &length, &allErased), 1);
    EXPECT_EQ(Status(), "Abort programming, not all pages erased");
}

// A fault at one exchange of a page: the write request (0), the data block (1), the verify
// request (2) or the slave response that carries the kernel's checksum (3).
struct FaultCase {
    const char* name;
    uint32_t exchange;
    sim::Fault fault;
    const char* pageBox;
    const char* pageStatus;
    // DoWriteCRC goes through the same four exchanges with its own wording. Its status is the same
    // for exchanges 2 and 3, so only the box tells a failed verify request from a missing answer.
    const char* crcBox;
    const char* crcStatus;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

const FaultCase kFaultCases[] = {
    {"WriteRequestUnanswered", 0, sim::Fault::Silent,
     "Error in Page Write Sequence ! \n Download aborted.", "Error in Page Write Sequence",
     "Error in Writing CRC Sequence ! \n Download aborted.", "Error in Write CRC Sequence"},
    {"WriteRequestRefused", 0, sim::Fault::WrongAck,
     "Error in Page Write Sequence ! \n Download aborted.", "Error in Page Write Sequence",
     "Error in Writing CRC Sequence ! \n Download aborted.", "Error in Write CRC Sequence"},
    {"DataBlockUnanswered", 1, sim::Fault::Silent,
     "Error in Page Data Sequence ! \n Download aborted.", "Error in Page Data Sequence",
     "Could not write page 0 ! \n Download aborted.", "Error in write page 0 sequence"},
    {"DataBlockRefused", 1, sim::Fault::WrongAck,
     "Error in Page Data Sequence ! \n Download aborted.", "Error in Page Data Sequence",
     "Could not write page 0 ! \n Download aborted.", "Error in write page 0 sequence"},
    {"VerifyRequestUnanswered", 2, sim::Fault::Silent,
     "Error in Page Verify Sequence ! \n Download aborted.", "Error in Page Verify Sequence",
     "Error during CRC Verify Cmd !\n Download aborted.", "Error during CS Verify Sequence"},
    {"NoSlaveAnswer", 3, sim::Fault::NoAnswer, "Error in Check Sequence ! \n Download aborted.",
     "Error in Check Sequence", "GetLinCS Error ! \n Download aborted.",
     "Error during CS Verify Sequence"},
    {"ChecksumAnswerLost", 3, sim::Fault::Silent, "Error in Check Sequence ! \n Download aborted.",
     "Error in Check Sequence", "GetLinCS Error ! \n Download aborted.",
     "Error during CS Verify Sequence"},
};

class PageFaults : public ProgramTest, public ::testing::WithParamInterface<FaultCase> {
  protected:
    void InjectAt(uint32_t exchange, sim::Fault fault) {
        // Captures by value, because the hook runs after InjectAt has returned.
        bench.dongle.SetFaultHook([exchange, fault](const sim::Exchange& e) {
            return e.index == exchange ? fault : sim::Fault::None;
        });
    }
};

TEST_P(PageFaults, DoPageWriteReportsAndKeepsThePageMarked) {
    const FaultCase& tc = GetParam();
    ImportAndErase({Data(0x1800, Bytes(32)), Data(0x2000, Bytes(8))});
    InjectAt(tc.exchange, tc.fault);

    uint8_t allErased = 0;
    EXPECT_EQ(DoPageWrite(text, &length, &allErased), 1);
    EXPECT_EQ(Status(), tc.pageStatus);
    EXPECT_EQ(notices, std::vector<std::string>{tc.pageBox});
    EXPECT_EQ(allErased, 1);
    // The request of the failing exchange is itself recorded, hence exchange + 1 writes: a fault
    // at the data block leaves the write request and the block.
    EXPECT_EQ(Writes().size(), std::min<size_t>(tc.exchange + 1, 4));
    // The pause follows the data block whether or not it was acknowledged.
    EXPECT_EQ(pauses, tc.exchange >= 1 ? std::vector<uint32_t>{100} : std::vector<uint32_t>{});
    EXPECT_EQ(Flash().PageTable[3].writeFlag, 1);

    // The next call takes the same page again and, without the fault, gets it through.
    bench.dongle.SetFaultHook(nullptr);
    bench.dongle.ResetCounters();
    // Sending the page a second time without an erase works because the bytes are the same:
    // programming only clears bits, and these are clear already.
    EXPECT_EQ(DoPageWrite(text, &length, &allErased), 0) << Status();
    ASSERT_FALSE(Writes().empty());
    EXPECT_EQ(Writes()[0], Write(0x7F, 3));
    EXPECT_EQ(Flash().PageTable[3].writeFlag, 0);
    EXPECT_EQ(Flash().PageTable[4].writeFlag, 1);
}

TEST_P(PageFaults, DoWriteCrcReportsItsOwnTexts) {
    const FaultCase& tc = GetParam();
    ImportAndErase({Data(0x0000, Bytes(32))});
    uint8_t allErased = 0;
    ASSERT_EQ(DoPageWrite(text, &length, &allErased), 0);
    bench.dongle.ResetCounters();
    notices.clear();
    pauses.clear();
    InjectAt(tc.exchange, tc.fault);

    // Choice 1 puts 00 00 40 16 at 0x7FC. The 0x16 checked at 0x7FF below is there even when
    // exchange 0 fails, so the word goes into the image before the first request is answered.
    EXPECT_EQ(DoWriteCRC(text, &length, 1), 1);
    EXPECT_EQ(Status(), tc.crcStatus);
    EXPECT_EQ(notices, std::vector<std::string>{tc.crcBox});
    EXPECT_EQ(pauses, tc.exchange >= 1 ? std::vector<uint32_t>{100} : std::vector<uint32_t>{});
    // The word stays in the image after a failure.
    EXPECT_EQ(Flash().FlashImage[0x7FF], 0x16);
}

INSTANTIATE_TEST_SUITE_P(Exchanges, PageFaults, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, FlippedBitInTargetFlashIsAChecksumError) {
    ImportAndErase({Data(0x1800, Bytes(32, 0x81))});
    // The page checksum adds the page as 16-bit words with the low byte first. The byte at the
    // even offset 0x100 is a low byte, so losing its lowest bit makes the kernel's sum smaller by
    // exactly 1.
    const uint32_t image = PageChecksum(3);
    // Just before the verify request the target loses one bit of the page (0xFF becomes 0xFE).
    bench.dongle.SetFaultHook([this](const sim::Exchange& e) {
        if (e.index == 2)
            bench.kernel.Flash()[3 * kPageSize + 0x100] &= 0xFE;
        return sim::Fault::None;
    });
    uint8_t allErased = 0;
    EXPECT_EQ(DoPageWrite(text, &length, &allErased), 1);
    EXPECT_EQ(Status(), "CS Error");
    char box[64];
    std::snprintf(box, sizeof box, "Array CS:%.8X, Kernel:CS:%.8X", image, image - 1);
    EXPECT_EQ(notices, std::vector<std::string>{box});
    EXPECT_EQ(std::string(box).size(), 37u);
    EXPECT_EQ(Flash().PageTable[3].writeFlag, 1);

    // NOR flash: programming the page again cannot bring the bit back without an erase.
    bench.dongle.SetFaultHook(nullptr);
    bench.dongle.ResetCounters();
    notices.clear();
    // The target byte is 0xFE and the block brings 0xFF; 0xFE AND 0xFF stays 0xFE, so both sums,
    // and with them the box, are the same as before.
    EXPECT_EQ(DoPageWrite(text, &length, &allErased), 1);
    EXPECT_EQ(Writes()[0], Write(0x7F, 3));
    EXPECT_EQ(notices, std::vector<std::string>{box});
}

TEST_F(ProgramTest, ChecksumFormatHasLeadingZerosAndUpperCase) {
    // A page of 0x00 bytes apart from one word sums to a small number.
    ImportAndErase({Data(0x2000, std::vector<uint8_t>(32, 0x00))});
    bench.kernel.Flash()[4 * kPageSize + 0x40] = 0xAB; // survives programming with 0xFF
    uint8_t allErased = 0;
    EXPECT_EQ(DoPageWrite(text, &length, &allErased), 1);
    // 2048 bytes are 1024 words; 16 of them are zero and the other 1008 are 0xFFFF. In the target
    // one word is 0xFFAB instead, which makes its sum 0x54 smaller.
    const uint32_t image = 1008u * 0xFFFF;
    char box[64];
    std::snprintf(box, sizeof box, "Array CS:%08X, Kernel:CS:%08X", image, image - 0xFF + 0xAB);
    EXPECT_EQ(notices, std::vector<std::string>{box});
    EXPECT_EQ(notices[0], "Array CS:03EFFC10, Kernel:CS:03EFFBBC");
}

TEST_F(ProgramTest, DoWriteCrcPageZeroChecksumMismatch) {
    ImportAndErase({Data(0x0000, Bytes(32))});
    uint8_t allErased = 0;
    ASSERT_EQ(DoPageWrite(text, &length, &allErased), 0);
    notices.clear();
    bench.dongle.SetFaultHook([this](const sim::Exchange& e) {
        if (e.kind == sim::ExchangeKind::MasterRequest && e.sid == 0x31)
            bench.kernel.Flash()[0x10] = 0x00;
        return sim::Fault::None;
    });
    EXPECT_EQ(DoWriteCRC(text, &length, 0), 1);
    EXPECT_EQ(Status(), "Page 0 CS error");
    EXPECT_TRUE(notices.empty());
}

TEST_F(ProgramTest, ProgrammingWithoutEraseShowsAsMismatch) {
    // Without an erase each target byte becomes the AND of 0x5A and the image byte. Where the
    // image holds 0xFF outside the record the target keeps 0x5A, so its sum falls short of the
    // image's.
    std::fill(bench.kernel.Flash().begin(), bench.kernel.Flash().end(), 0x5A);
    ASSERT_EQ(Import(HexFile({Data(0x3000, Bytes(32, 0xC0))})), 0);
    ImportInfo();
    State().PagesLeftToErase = 0; // as if the erase had been skipped
    uint8_t allErased = 0;
    EXPECT_EQ(DoPageWrite(text, &length, &allErased), 1);
    EXPECT_EQ(Status(), "CS Error");
}

TEST_F(ProgramTest, DoWriteCrcTwiceWritesTheSameWord) {
    ImportAndErase({Data(0x0100, Bytes(32, 7))});
    uint8_t allErased = 0;
    ASSERT_EQ(DoPageWrite(text, &length, &allErased), 0);
    bench.dongle.ResetCounters();
    ASSERT_EQ(DoWriteCRC(text, &length, 0), 0) << Status();
    ASSERT_EQ(DoWriteCRC(text, &length, 0), 0) << Status();
    ASSERT_EQ(Writes().size(), 8u);
    // Blocks 1 and 5 are the data blocks of the two calls. They are equal only if the computed
    // word does not depend on the word the first call left in the image. Equal bytes written twice
    // leave the target unchanged.
    EXPECT_EQ(Writes()[1], Writes()[5]);
    EXPECT_EQ(TargetPage(0), ImagePage(0));
}

TEST_F(ProgramTest, BlankPageZeroGetsTheKnownCrc) {
    // Page 0 marked by erased-looking bytes only: the image's page 0 is blank, and so is the
    // target's after the erase.
    ImportAndErase({Data(0x0000, std::vector<uint8_t>(4, 0xFF))});
    // No DoPageWrite comes before this: DoWriteCRC needs page 0 erased, not programmed, and sends
    // the whole page itself. The word is stored low byte first, so the four bytes below are
    // 0x00451873.
    ASSERT_EQ(DoWriteCRC(text, &length, 0), 0) << Status();
    EXPECT_EQ(Status(), "No error");
    const auto& flash = bench.kernel.Flash();
    EXPECT_EQ(Frame(flash.begin() + 0x7FC, flash.begin() + 0x800), (Frame{0x73, 0x18, 0x45, 0x00}));
}

// Programming only clears bits: a checksum word written over the one a page 0 that was not
// erased holds would be the AND of both. Every way of reaching DoWriteCRC without an erase of
// page 0 since the last import is refused before anything is sent.
TEST_F(ProgramTest, DoWriteCrcLeavesAnUnerasedPageZeroAlone) {
    // The lists are cleared first, so the checks for emptiness cover only the three calls made
    // here, and target page 0 is copied before them for the comparison at the end.
    const auto refusedUntouched = [&](const char* when) {
        bench.dongle.ResetCounters();
        notices.clear();
        pauses.clear();
        const std::vector<uint8_t> before = TargetPage(0);
        for (const uint32_t choice : {0u, 1u, 2u}) {
            EXPECT_EQ(DoWriteCRC(text, &length, choice), ORVEL_RESULT_PAGE0_KEPT) << when;
            EXPECT_EQ(Status(), ORVEL_STATUS_PAGE0_KEPT) << when;
        }
        EXPECT_TRUE(Writes().empty()) << when;
        EXPECT_TRUE(notices.empty()) << when;
        EXPECT_TRUE(pauses.empty()) << when;
        EXPECT_EQ(TargetPage(0), before) << when;
    };
    // A target that booted: page 0 with its word.
    auto& flash = bench.kernel.Flash();
    std::fill(flash.begin(), flash.begin() + kPageSize, 0x00);
    flash[0x7FC] = 0x12;
    flash[0x7FD] = 0x34;

    refusedUntouched("nothing imported since loading");
    ImportAndErase({Data(0x1800, Bytes(32))});
    uint8_t allErased = 0;
    // Page 3 is erased and the erase counter is 0 here, so the counter alone cannot decide: the
    // erase must have covered page 0 itself.
    ASSERT_EQ(DoPageWrite(text, &length, &allErased), 0) << Status();
    refusedUntouched("a file above page 0");

    // Page 0 erased, then a new import: the erase belonged to the file before.
    ImportAndErase({Data(0x0000, Bytes(32))});
    ASSERT_EQ(Import(HexFile({Data(0x0000, Bytes(32))})), 0);
    refusedUntouched("erased before the last import");

    // The erase request for page 0 was not acknowledged: the page may be as it was.
    ImportInfo();
    // Index 0 is the erase request: the lambda reset the counters, and its refused calls sent
    // nothing.
    bench.dongle.SetFaultHook([](const sim::Exchange& e) {
        return e.index == 0 ? sim::Fault::WrongAck : sim::Fault::None;
    });
    uint8_t erased = 0;
    ASSERT_EQ(DoPageErase(text, &length, &erased), 1);
    bench.dongle.SetFaultHook(nullptr);
    refusedUntouched("a failed erase of page 0");
}

// The program's download, through the library alone.
class Download : public ProgramTest, public ::testing::WithParamInterface<uint32_t> {
  protected:
    std::vector<std::string> SpreadFile() {
        std::mt19937 random(7);
        auto noise = [&](uint32_t n) {
            std::vector<uint8_t> v(n);
            for (auto& b : v)
                b = static_cast<uint8_t>(random());
            return v;
        };
        std::vector<std::string> records;
        // 63 records fill 0x000 to 0x7DF and stop short of the reserved location at 0x7F8; 0x7E0
        // to 0x7F7 stays at 0xFF.
        for (uint16_t a = 0x000; a < 0x7E0; a += 32)
            records.push_back(Data(a, noise(32)));
        records.push_back(Data(0x7FC, {0xEF, 0xBE, 0xAD, 0xDE}));
        records.push_back(Data(0x0FF0, noise(32))); // pages 1 and 2
        records.push_back(ExtendedLinear(1));
        records.push_back(Data(0x0800, noise(20))); // page 33
        // The segment record replaces the offset of the linear one instead of adding to it: 0x1000
        // * 16 is 0x10000 again, so the next two records lie in page 63 and the second ends at
        // 0x1FFFF, the last byte of the image.
        records.push_back(ExtendedSegment(0x1000));
        records.push_back(Data(0xF800, noise(32))); // page 63
        records.push_back(Data(0xFFE0, noise(32)));
        return records;
    }

    // Connect, import, erase loop, write loop, page-0 word, as the program sequences them.
    void RunDownload(const std::string& path, uint32_t choice) {
        ASSERT_EQ(OpenDongle(text, &length), 0) << Status();
        ASSERT_EQ(GetDongleStatus(text, &length), 0) << Status();
        ASSERT_EQ(DoReadDongleIdent(1, text, &length), 0);
        char variant = 0;
        ASSERT_EQ(InitLinKernel(text, &length, &variant), 0) << Status();
        ASSERT_EQ(Import(path), 0) << Status();
        const Info info = ImportInfo();
        ASSERT_LE(info.highestAddress, 0x20000u);
        uint8_t count = 0;
        do {
            uint8_t erased = 0;
            const uint8_t r = DoPageErase(text, &length, &erased);
            ASSERT_NE(r, 1) << Status();
            // Result 2 ends the loop by force, as `erased` is 0 then and the count would not move.
            if (r == 2)
                count = info.pagesToErase;
            count = static_cast<uint8_t>(count + erased);
        } while (count < info.pagesToErase);
        uint32_t position = 0;
        do {
            uint8_t allErased = 0;
            ASSERT_EQ(DoPageWrite(text, &length, &allErased), 0) << Status();
            // Each successful call programs one page, so 5 pages end the loop at 10240. The body
            // runs once even when no page is marked, and DoPageWrite then answers 1.
            position += 2048;
        } while (position < info.pagesToErase * 2048u);
        // Only result 1 fails the download here; another nonzero result passes.
        ASSERT_NE(DoWriteCRC(text, &length, choice), 1) << Status();
    }
};

TEST_P(Download, TargetFlashEqualsTheImage) {
    const uint32_t choice = GetParam();
    RunDownload(HexFile(SpreadFile()), choice);
    EXPECT_EQ(Flash().PagesToErase, 5);
    EXPECT_TRUE(MarkedPages().empty()) << "erase flags and write flags are all cleared";

    const auto& image = Flash().FlashImage;
    const auto& flash = bench.kernel.Flash();
    const auto diff = std::mismatch(image.begin(), image.end(), flash.begin());
    EXPECT_TRUE(diff.first == image.end())
        << "target differs at 0x" << std::hex << (diff.first - image.begin());

    const uint32_t crc = Page0Crc(image.data());
    const std::vector<Frame> words = {
        {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc >> 16),
         0x00},
        {0x00, 0x00, 0x40, 0x16},
        {0xEF, 0xBE, 0xAD, 0xDE},
        {0xFF, 0xFF, 0xFF, 0xFF},
    };
    // Only the low byte of the choice counts, so 0x101 acts as 1. Choice 0 takes the computed CRC,
    // 2 the word the file brought for 0x7FC, and 3 leaves the word erased.
    EXPECT_EQ(Frame(flash.begin() + 0x7FC, flash.begin() + 0x800),
              words[std::min(choice & 0xFF, 3u)]);
}

INSTANTIATE_TEST_SUITE_P(Page0Words, Download, ::testing::Values(0u, 1u, 2u, 3u, 0x101u));

TEST_F(Download, DirtyTargetKeepsPagesOutsideTheFile) {
    // Zero is the telling fill: programming cannot set bits, so a marked page matches the image
    // only after a real erase, and a page erased by mistake would turn to 0xFF.
    std::fill(bench.kernel.Flash().begin(), bench.kernel.Flash().end(), 0x00);
    RunDownload(HexFile(SpreadFile()), 0);
    const std::vector<uint32_t> marked = {0, 1, 2, 33, 63};
    for (uint32_t p = 0; p < kPageCount; ++p) {
        if (std::find(marked.begin(), marked.end(), p) != marked.end())
            EXPECT_EQ(TargetPage(p), ImagePage(p)) << "page " << p;
        else
            EXPECT_EQ(TargetPage(p), std::vector<uint8_t>(kPageSize, 0x00)) << "page " << p;
    }
}

} // namespace
} // namespace orvel::test
