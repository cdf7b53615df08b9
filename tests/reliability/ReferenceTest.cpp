// The reference model the other checks trust, held to the file format's and the checksums'
// known values.
#include "Reference.h"

#include <gtest/gtest.h>

namespace quill::reliability {
namespace {

// Both known values rest on which bytes each function reads: the CRC stops at 0x7FB, while the
// page sum takes in the whole page, checksum word included.
TEST(Reference, Page0CrcAndPageSumKnownValues) {
    std::vector<uint8_t> page(kRefPageSize, 0xFF);
    EXPECT_EQ(ReferenceCrc(page.data()), 0x451873u);
    // 1024 words of 0xFFFF add up to 67107840, so the sum must be kept in 32 bits and not cut to
    // 16.
    EXPECT_EQ(ReferencePageSum(page.data()), 1024u * 0xFFFF);
    // Only the 0x7FC bytes the CRC covers are cleared; the last four stay 0xFF and have no
    // influence on the result.
    std::fill_n(page.begin(), 0x7FC, 0x00);
    EXPECT_EQ(ReferenceCrc(page.data()), 0x093FD4u);
}

TEST(Reference, Page0WordForEveryChoice) {
    // The import moves 1, 2, 3, 4 into savedWord and puts 0xFF back in the image, so page 0 is
    // fully erased again and choice 0 must give the CRC of an all-0xFF page, 0x451873.
    const RefImport r = ReferenceImport(HexLine(0, 0x7FC, {1, 2, 3, 4}) + "\n:00000001FF\n");
    const auto word = [&r](int choice) {
        const std::vector<uint8_t> image = WithPage0Word(r, choice);
        // The end iterator works out to begin + 0x800, which leaves exactly the four bytes
        // 0x7FC..0x7FF.
        return std::vector<uint8_t>(image.begin() + 0x7FC, image.end() - (kRefImageSize - 0x800));
    };
    // The word is stored low byte first: 0x451873 becomes 73 18 45 00.
    EXPECT_EQ(word(0), (std::vector<uint8_t>{0x73, 0x18, 0x45, 0x00}));
    EXPECT_EQ(word(1), (std::vector<uint8_t>{0x00, 0x00, 0x40, 0x16}));
    EXPECT_EQ(word(2), (std::vector<uint8_t>{1, 2, 3, 4}));
    // A choice other than 0, 1 or 2 writes no word, so the erased bytes show through.
    EXPECT_EQ(word(3), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
}

// Rows are filled by position, so a new field belongs at the end with a default; rows for files
// that import without trouble stop after `bytes`.
struct ImportCase {
    const char* name;
    std::string text;
    uint32_t importedBytes;
    uint32_t highestAddress;
    std::vector<uint32_t> markedPages;
    std::vector<std::pair<uint32_t, uint8_t>> bytes; // image bytes that must hold these values
    bool reservedWordUsed = false;
    bool open = false;
    uint32_t checksumFailures = 0;
};

// The leading newline is needed: tokens end only at blanks, so without it the end record would be
// glued to the record before it and not be recognised.
const std::string kEnd = "\n:00000001FF\n";

// Addresses are the offset plus the record's own: a type 4 value of 1 gives 1 * 65536 and a type 2
// value of 0x1000 gives 0x1000 * 16, both 0x10000, which is page 0x10000 / 0x800 = 32. Data from
// 0x20000 up still counts in importedBytes and highestAddress but marks no page. A lower-case end
// record is skipped as type 1, so the text runs out and the result is open, though its data is
// still read.
std::vector<ImportCase> ImportCases() {
    const std::vector<uint8_t> sixteen(16, 0x5A);
    return {
        {"OnlyTheEnd", ":00000001FF", 0, 0, {}, {{0, 0xFF}, {0x1FFFF, 0xFF}}},
        // Its bytes never reach the image; the import must refuse the file (MustImport).
        {"BadChecksumDropped",
         HexLine(0, 0x10, {1, 2}) + "\n" + HexLine(0, 0x20, {3}, false, true) + kEnd,
         2,
         0x11,
         {0},
         {{0x10, 1}, {0x11, 2}, {0x20, 0xFF}},
         false,
         false,
         1},
        {"ChecksumWordMovedAside",
         HexLine(0, 0x7FC, {9, 9, 9, 9}) + kEnd,
         4,
         0x7FF,
         {0},
         {{0x7FC, 0xFF}, {0x7FF, 0xFF}}},
        {"ReservedWordData",
         HexLine(0, 0x7F8, {0, 0xFF, 0xFF, 0xFF}) + kEnd,
         4,
         0x7FB,
         {0},
         {},
         true},
        {"ReservedWordErasedValueIsFine",
         HexLine(0, 0x7F8, {0xFF, 0xFF, 0xFF, 0xFF}) + kEnd,
         4,
         0x7FB,
         {0},
         {}},
        {"SplitAcrossPages",
         HexLine(0, 0xFF8, sixteen) + kEnd,
         16,
         0x1007,
         {1, 2},
         {{0xFF8, 0x5A}, {0x1007, 0x5A}, {0x1008, 0xFF}}},
        {"ExtendedLinear",
         HexLine(4, 0, {0, 1}) + "\n" + HexLine(0, 0, {7}) + kEnd,
         1,
         0x10000,
         {32},
         {{0x10000, 7}, {0, 0xFF}}},
        {"ExtendedSegment",
         HexLine(2, 0, {0x10, 0}) + "\n" + HexLine(0, 0, {7}) + kEnd,
         1,
         0x10000,
         {32},
         {{0x10000, 7}}},
        {"StartSegmentHasNoEffect",
         HexLine(3, 0, {0, 1, 0, 0}) + "\n" + HexLine(0, 0x40, {7}) + kEnd,
         1,
         0x40,
         {0},
         {{0x40, 7}}},
        {"AboveTheFlash",
         HexLine(4, 0, {0, 2}) + "\n" + HexLine(0, 0, {7, 8}) + kEnd,
         2,
         0x20001,
         {},
         {}},
        // A record running from page 1 into page 2 loses the overlap to a record that starts in
        // page 2, even one earlier in the file.
        {"PageOrderDecidesOverlaps",
         HexLine(0, 0x1000, {0xBB, 0xBB}) + "\n" + HexLine(0, 0xFFE, {0xAA, 0xAA, 0xAA, 0xAA}) +
             kEnd,
         6,
         0x1001,
         {1, 2},
         {{0xFFE, 0xAA}, {0xFFF, 0xAA}, {0x1000, 0xBB}, {0x1001, 0xBB}}},
        {"LaterRecordWinsWithinAPage",
         HexLine(0, 0x10, {1, 1}) + " " + HexLine(0, 0x11, {2, 2}) + kEnd,
         4,
         0x12,
         {0},
         {{0x10, 1}, {0x11, 2}, {0x12, 2}}},
        {"LowerCaseEndIsNoEnd",
         HexLine(0, 0, {1}) + "\n:00000001ff\n",
         1,
         0,
         {0},
         {{0, 1}},
         false,
         true},
        {"NothingAfterTheEnd",
         HexLine(0, 0, {1}) + kEnd + HexLine(0, 1, {2}) + "\n",
         1,
         0,
         {0},
         {{1, 0xFF}}},
    };
}

class ReferenceImportTest : public ::testing::TestWithParam<ImportCase> {};

TEST_P(ReferenceImportTest, ReadsAsTheFormatSays) {
    const ImportCase& c = GetParam();
    const RefImport r = ReferenceImport(c.text);
    EXPECT_EQ(r.importedBytes, c.importedBytes);
    EXPECT_EQ(r.highestAddress, c.highestAddress);
    // Gathered in ascending order, so markedPages in each case must be ascending too.
    std::vector<uint32_t> marked;
    for (uint32_t p = 0; p < kRefPages; ++p)
        if (r.marked[p])
            marked.push_back(p);
    EXPECT_EQ(marked, c.markedPages);
    EXPECT_EQ(r.pagesToErase, c.markedPages.size());
    for (const auto& [address, value] : c.bytes)
        EXPECT_EQ(r.image[address], value) << std::hex << address;
    EXPECT_EQ(r.reservedWordUsed, c.reservedWordUsed);
    EXPECT_EQ(r.open, c.open) << r.openReason;
    EXPECT_EQ(r.checksumFailures, c.checksumFailures);
    EXPECT_EQ(r.MustImport(), !c.reservedWordUsed && !c.open && c.checksumFailures == 0);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, ReferenceImportTest, ::testing::ValuesIn(ImportCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The record at 0x7FC marks page 0 although its bytes are moved aside, and 0x1800 / 0x800 marks
// page 3; the other pages must keep the 0x11 fill.
TEST(Reference, SavedWordAndFlashAfterADownload) {
    const RefImport r =
        ReferenceImport(HexLine(0, 0x7FC, {1, 2, 3, 4}) + "\n" + HexLine(0, 0x1800, {5}) + kEnd);
    EXPECT_EQ(r.savedWord, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    const std::vector<uint8_t> before(kRefImageSize, 0x11);
    // Choice 2 puts the saved word back, hence the 1 at 0x7FC.
    const std::vector<uint8_t> after = ExpectedFlashAfter(r, 2, before);
    EXPECT_EQ(after[0x7FC], 1);
    EXPECT_EQ(after[0x0], 0xFF) << "page 0 is always written";
    EXPECT_EQ(after[0x1800], 5);
    // A marked page is replaced as a whole, so bytes the file doesn't name turn to 0xFF instead of
    // keeping 0x11.
    EXPECT_EQ(after[0x1801], 0xFF);
    EXPECT_EQ(after[0x800], 0x11) << "an unmarked page keeps what it held";
}

} // namespace
} // namespace quill::reliability
