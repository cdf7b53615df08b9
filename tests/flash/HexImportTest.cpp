// The HEX import: records into the record table, page marks, counters, the image and the page-0
// words, for well-formed files and for files that cannot be imported as they stand.
#include "FlashFixture.h"

#include <algorithm>
#include <memory>
#include <numeric>

namespace orvel::test {
namespace {

// Run of bytes a case expects in the image from `address` on. Spans are laid down in list order,
// so a later one wins where two overlap. The copy has no bounds check of its own, so address plus
// size must stay within kImageSize.
struct Span {
    uint32_t address;
    std::vector<uint8_t> bytes;
};

// Refused imports are described as fully as accepted ones, because records read before the refusal
// stay counted and stay in the image. BadChecksumAmongGood, for example, returns 1 and marks no
// page, yet keeps 16 bytes and a highest address of 0x10F from its first record.
struct ImportCase {
    const char* name;
    std::string content; // the whole file
    uint8_t result;
    std::string status;
    std::vector<std::string> boxes;
    // Counts the data bytes of the accepted records, also where they overlap or lie past the
    // image. OverlapOrderedByPage has 16 + 32 + 16 + 16 = 80, though its records cover only 48
    // image bytes.
    uint32_t importedBytes;
    // Address of the last byte, not one past it: 16 bytes at 0x100 give 0x10F. It is 0 when no
    // data was taken, which looks the same as a single byte at address 0.
    uint32_t highestAddress;
    // Offset set by the last accepted address record. It stays when the data after it is refused:
    // AddressBeyond24Bits ends with 0x1000000.
    uint32_t addressOffset;
    // Page numbers in ascending order, at 2048 bytes a page, so 0x10000 is page 32. Data past the
    // image marks no page. Refusals in this table leave the list empty, except
    // ReservedWordRefused, where page 0 stays marked.
    std::vector<uint32_t> pages;
    std::vector<Span> image;        // everything else in the image is 0xFF
    // Bytes the file holds for 0x7FC to 0x7FF. The import keeps them here and leaves 0xFF at that
    // place in the image, so such a case lists no Span for them.
    std::vector<uint8_t> savedWord; // empty: FF FF FF FF
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ImportCase. Without it a failing case would be printed as a dump of the object's bytes.
void PrintTo(const ImportCase& c, std::ostream* os) {
    *os << c.name;
}

std::string Lines(const std::vector<std::string>& records) {
    std::string out;
    for (const std::string& r : records)
        out += r + "\n";
    return out;
}

const std::string kReserved = "Hex file contains data at reserved location 0x7f8";
const std::string kNoEof = "Hex file ends without end-of-file record";
// The limit counts the colon: ':' with 518 more characters is passed over without a refusal, ':'
// with 519 more is refused. An end-of-file record that runs on for 600 characters is accepted all
// the same, as LongEndOfFileToken shows.
const std::string kTooLong = "Hex record longer than 519 characters";
// A bad checksum takes precedence over this text: 33 bytes with a good checksum are refused as too
// many, 40 bytes with a bad one are refused with kChecksum.
const std::string kTooManyBytes = "Hex record has more than 32 data bytes";
// The record's last byte decides, not its first: 16 bytes at 0xFFFFF0 end at 0xFFFFFF and are
// accepted, 16 bytes at 0xFFFFF8 are refused. At 0xFFFFFFF8 a 32-bit sum would wrap round to 7 and
// look small, so that case is tested on its own.
const std::string kBeyond24 = "Hex data address beyond 0xFFFFFF";
const std::string kNonHex = "Hex record holds a non-hex character";
const std::string kChecksum = "Checksum failure";

std::vector<ImportCase> Cases() {
    const auto a = Bytes(16, 0x10);
    const auto b = Bytes(16, 0xA0);
    const auto c = Bytes(32, 0x40);
    std::vector<ImportCase> cases = {
        {"OnlyEndOfFile", Lines({kEof}), 0, "No error", {}, 0, 0, 0, {}, {}, {}},
        // A damaged record refuses the whole file: programming the rest would leave a hole.
        {"BadChecksumAmongGood",
         Lines({Data(0x100, a), Data(0x110, b, 1), Data(0x120, b), kEof}),
         1,
         kChecksum,
         {kChecksum + "\nin line 2"},
         16,
         0x10F,
         0,
         {},
         {{0x100, a}},
         {}},
        {"ChecksumWordMovedAside",
         Lines({Data(0x7FC, {0x11, 0x22, 0x33, 0x44}), kEof}),
         0,
         "No error",
         {},
         4,
         0x7FF,
         0,
         {0},
         {},
         {0x11, 0x22, 0x33, 0x44}},
        {"ReservedWordRefused",
         Lines({Data(0x7F8, {0xFF, 0x00, 0xFF, 0xFF}), kEof}),
         1,
         kReserved,
         {kReserved},
         4,
         0x7FB,
         0,
         {0},
         {{0x7F8, {0xFF, 0x00, 0xFF, 0xFF}}},
         {}},
        {"ReservedWordErasedValueAccepted",
         Lines({Data(0x7F0, std::vector<uint8_t>(16, 0xFF)), kEof}),
         0,
         "No error",
         {},
         16,
         0x7FF,
         0,
         {0},
         {},
         {}},
        {"RecordSplitOverTwoPages",
         Lines({Data(0xFF8, a), kEof}),
         0,
         "No error",
         {},
         16,
         0x1007,
         0,
         {1, 2},
         {{0xFF8, a}},
         {}},
        {"ExtendedLinearAddress",
         Lines({ExtendedLinear(1), Data(0x0000, a), kEof}),
         0,
         "No error",
         {},
         16,
         0x1000F,
         0x10000,
         {32},
         {{0x10000, a}},
         {}},
        {"ExtendedSegmentAddress",
         Lines({ExtendedSegment(0x1000), Data(0x0000, a), kEof}),
         0,
         "No error",
         {},
         16,
         0x1000F,
         0x10000,
         {32},
         {{0x10000, a}},
         {}},
        // Well-formed records that give the flash nothing: start addresses, an end-of-file
        // record in another form than the exact one, an empty data record.
        {"RecordsThatGiveNothingPassedOver",
         Lines({Data(0x000, a), Record(0x03, 0, {0x12, 0x34, 0x56, 0x78}),
                Record(0x05, 0, {0, 1, 0, 0}), Record(0x01, 0x1234, {}), Data(0x300, {}),
                Data(0x010, b), kEof}),
         0,
         "No error",
         {},
         32,
         0x1F,
         0,
         {0},
         {{0x000, a}, {0x010, b}},
         {}},
        {"DataAtAndBeyondImageEnd",
         Lines({Data(0xFFF8, a), ExtendedLinear(2), Data(0x0000, b), kEof}),
         0,
         "No error",
         {},
         32,
         0x2000F,
         0x20000,
         {31, 32},
         {{0xFFF8, a}},
         {}},
        {"RecordCutAtImageEnd",
         Lines({ExtendedLinear(1), Data(0xFFF8, a), kEof}),
         0,
         "No error",
         {},
         16,
         0x20007,
         0x10000,
         {63},
         {{0x1FFF8, Bytes(8, 0x10)}},
         {}},
        // File order B (page 2), A (page 1, running into page 2): A is applied first, so B wins
        // where they overlap; within one page the later record wins.
        {"OverlapOrderedByPage",
         Lines({Data(0x1000, b), Data(0xFF0, c), Data(0x200, a), Data(0x200, b), kEof}),
         0,
         "No error",
         {},
         80,
         0x100F,
         0,
         {0, 1, 2},
         {{0xFF0, c}, {0x1000, b}, {0x200, b}},
         {}},
        {"LowerCaseEndOfFileIsNoEnd",
         Lines({":00000001ff", Data(0x40, a), kEof}),
         0,
         "No error",
         {},
         16,
         0x4F,
         0,
         {0},
         {{0x40, a}},
         {}},
        {"NothingReadAfterEndOfFile",
         Lines({Data(0x40, a), kEof, Data(0x80, b, 1), Data(0x90, b)}),
         0,
         "No error",
         {},
         16,
         0x4F,
         0,
         {0},
         {{0x40, a}},
         {}},
        {"EndOfFileWithTrailingCharacters",
         Lines({Data(0x40, a)}) + kEof + "\x1A",
         0,
         "No error",
         {},
         16,
         0x4F,
         0,
         {0},
         {{0x40, a}},
         {}},
        {"AnyWhiteSpaceSeparatesRecords",
         Data(0x40, a) + " \t" + Data(0x50, b) + "\r\n" + Data(0x60, a) + "\f" + kEof,
         0,
         "No error",
         {},
         48,
         0x6F,
         0,
         {0},
         {{0x40, a}, {0x50, b}, {0x60, a}},
         {}},
        {"CutOffChecksumRefused",
         Lines({Data(0x40, a), Data(0x50, b).substr(0, 20), Data(0x60, a), kEof}),
         1,
         kChecksum,
         {kChecksum + "\nin line 2: record cut off"},
         16,
         0x4F,
         0,
         {},
         {{0x40, a}},
         {}},
        // Some Windows editors begin a UTF-8 file with a byte order mark: passed over.
        {"ByteOrderMarkAtTheStart",
         "\xEF\xBB\xBF" + Lines({Data(0x40, a), kEof}),
         0,
         "No error",
         {},
         16,
         0x4F,
         0,
         {0},
         {{0x40, a}},
         {}},
        {"AddressRecordWithBadChecksum",
         Lines({Record(0x04, 0, {0x00, 0x01}, 1), Data(0x40, a), kEof}),
         1,
         kChecksum,
         {kChecksum + "\nin line 1"},
         0,
         0,
         0,
         {},
         {},
         {}},
        {"HighestAddressIsMaximumNotLast",
         Lines({Data(0x3000, a), Data(0x40, b), kEof}),
         0,
         "No error",
         {},
         32,
         0x300F,
         0,
         {0, 6},
         {{0x3000, a}, {0x40, b}},
         {}},
        // The cases a file cannot be imported faithfully: result 1, nothing marked.
        {"MissingEndOfFile",
         Lines({Data(0x40, a)}),
         1,
         kNoEof,
         {kNoEof},
         16,
         0x4F,
         0,
         {},
         {{0x40, a}},
         {}},
        {"EmptyFile", "", 1, kNoEof, {kNoEof}, 0, 0, 0, {}, {}, {}},
        {"MoreThan32DataBytes",
         Lines({Data(0x40, a), Data(0x80, Bytes(33)), Data(0x100, b), kEof}),
         1,
         kTooManyBytes,
         {kTooManyBytes + "\nin line 2"},
         16,
         0x4F,
         0,
         {},
         {{0x40, a}},
         {}},
        {"MoreThan32DataBytesWithBadChecksum",
         Lines({Data(0x40, a), Data(0x80, Bytes(40), 1), kEof}),
         1,
         kChecksum,
         {kChecksum + "\nin line 2"},
         16,
         0x4F,
         0,
         {},
         {{0x40, a}},
         {}},
        {"TokenLongerThan519",
         Lines({Data(0x40, a), ":" + std::string(519, '0'), kEof}),
         1,
         kTooLong,
         {kTooLong + "\nin line 2"},
         16,
         0x4F,
         0,
         {},
         {{0x40, a}},
         {}},
        // A record of 254 data bytes is 519 characters: read whole, then refused for its count.
        {"Token519IsReadWhole",
         Lines({Data(0x40, a), Data(0x80, Bytes(254)), kEof}),
         1,
         kTooManyBytes,
         {kTooManyBytes + "\nin line 2"},
         16,
         0x4F,
         0,
         {},
         {{0x40, a}},
         {}},
        {"LongEndOfFileToken",
         Lines({Data(0x40, a), kEof + std::string(600, 'Z')}),
         0,
         "No error",
         {},
         16,
         0x4F,
         0,
         {0},
         {{0x40, a}},
         {}},
        {"AddressBeyond24Bits",
         Lines({Data(0x40, a), ExtendedLinear(0x0100), Data(0x0000, b), kEof}),
         1,
         kBeyond24,
         {kBeyond24 + "\nin line 3"},
         16,
         0x4F,
         0x1000000,
         {},
         {{0x40, a}},
         {}},
        {"LastByteBeyond24Bits",
         Lines({ExtendedLinear(0x00FF), Data(0xFFF8, a), kEof}),
         1,
         kBeyond24,
         {kBeyond24 + "\nin line 2"},
         0,
         0,
         0xFF0000,
         {},
         {},
         {}},
        {"AddressWrappingAt32Bits",
         Lines({ExtendedLinear(0xFFFF), Data(0xFFF8, a), kEof}),
         1,
         kBeyond24,
         {kBeyond24 + "\nin line 2"},
         0,
         0,
         0xFFFF0000,
         {},
         {},
         {}},
        {"TopOf24BitSpaceAccepted",
         Lines({ExtendedLinear(0x00FF), Data(0xFFF0, a), kEof}),
         0,
         "No error",
         {},
         16,
         0xFFFFFF,
         0xFF0000,
         {},
         {},
         {}},
        {"NonHexDigitInDataField",
         Lines({Data(0x40, a), ":0400800001G20304F2", kEof}),
         1,
         kNonHex,
         {kNonHex + "\nin line 2, column 12"},
         16,
         0x4F,
         0,
         {},
         {{0x40, a}},
         {}},
        {"NonHexDigitInAddressRecord",
         Lines({":020000040X01F9", Data(0x40, a), kEof}),
         1,
         kNonHex,
         {kNonHex + "\nin line 1, column 11"},
         0,
         0,
         0,
         {},
         {},
         {}},
    };

    // Exactly 12000 data records fit; one more does not.
    std::string full = ExtendedLinear(1) + "\n";
    std::vector<uint8_t> fullImage;
    for (uint32_t i = 0; i < 12000; ++i) {
        full += Data(static_cast<uint16_t>(i * 4), {1, 2, 3, 4}) + "\n";
        fullImage.insert(fullImage.end(), {1, 2, 3, 4});
    }
    std::vector<uint32_t> fullPages(24); // 0x10000 to 0x1BB7F
    std::iota(fullPages.begin(), fullPages.end(), 32u);
    cases.push_back({"TwelveThousandRecords",
                     full + kEof + "\n",
                     0,
                     "No error",
                     {},
                     48000,
                     0x1BB7F,
                     0x10000,
                     fullPages,
                     {{0x10000, fullImage}},
                     {}});
    const std::string kTooMany = "Hex file has more than 12000 data records";
    cases.push_back({"MoreThan12000Records",
                     full + Data(0xF000, {5}) + "\n" + kEof + "\n",
                     1,
                     kTooMany,
                     {kTooMany + "\nin line 12002"},
                     48000,
                     0x1BB7F,
                     0x10000,
                     {},
                     {{0x10000, fullImage}},
                     {}});
    return cases;
}

// WithParamInterface is used in place of TestWithParam because FlashTest already brings the
// GoogleTest base class, and TestWithParam would add a second one.
class ImportTable : public FlashTest, public ::testing::WithParamInterface<ImportCase> {};

TEST_P(ImportTable, ImportsAsTheFileSays) {
    const ImportCase& tc = GetParam();
    const std::string path = WriteFile("case.hex", tc.content);

    EXPECT_EQ(Import(path), tc.result);
    EXPECT_EQ(Status(), tc.status);
    // Relies on the buffer being filled with 'x' before the call; a terminator would overwrite the
    // byte right after the reported length.
    EXPECT_EQ(text[length], 'x') << "the status text carries no terminating zero";
    EXPECT_EQ(notices, tc.boxes);

    const FlashState& f = Flash();
    EXPECT_EQ(f.ImportedBytes, tc.importedBytes);
    EXPECT_EQ(f.HighestAddress, tc.highestAddress);
    EXPECT_EQ(f.AddressOffset, tc.addressOffset);
    EXPECT_EQ(MarkedPages(), tc.pages);
    EXPECT_EQ(f.PagesToErase, MarkedPages().size());

    // The record table agrees with the counters.
    uint32_t sum = 0;
    // Entries in use must follow each other from index 0 without a gap. The sum holds for refused
    // files too, and for records past the image, which still get their entries.
    for (uint32_t i = 0; i < f.RecordCount; ++i) {
        EXPECT_EQ(f.RecordTable[i].inUse, 1);
        sum += f.RecordTable[i].length;
    }
    EXPECT_EQ(sum, f.ImportedBytes);

    std::vector<uint8_t> expected(kImageSize, 0xFF);
    for (const Span& s : tc.image)
        std::copy(s.bytes.begin(), s.bytes.end(), expected.begin() + s.address);
    const std::vector<uint8_t> image(f.FlashImage.begin(), f.FlashImage.end());
    // The three-iterator mismatch reads `expected` as far as `image` goes, so kImageSize must not
    // be smaller than the image. Reporting the first differing address keeps a failure from
    // printing both buffers whole.
    const auto diff = std::mismatch(image.begin(), image.end(), expected.begin());
    EXPECT_TRUE(diff.first == image.end())
        << "image differs at 0x" << std::hex << (diff.first - image.begin());

    const std::vector<uint8_t> word =
        tc.savedWord.empty() ? std::vector<uint8_t>(4, 0xFF) : tc.savedWord;
    EXPECT_EQ(std::vector<uint8_t>(f.SavedPage0Word.begin(), f.SavedPage0Word.end()), word);
}

// GoogleTest accepts only letters, digits and underscores in these names and wants each one
// unique, which binds the `name` of every ImportCase.
INSTANTIATE_TEST_SUITE_P(Files, ImportTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Each token before the end-of-file record that is no well-formed record refuses the file whole
// and names its line: passed over, its bytes would stay 0xFF on the target.
TEST_F(FlashTest, DamagedTokenRefusesTheFileWithItsLine) {
    const std::string good = Data(0x100, Bytes(16));
    std::string damagedType = Data(0x200, Bytes(16));
    damagedType[7] = '1'; // type 00 becomes 10
    std::string damagedAddress = Data(0x200, Bytes(16));
    damagedAddress[4] = 'O';
    const struct {
        const char* name;
        std::string token; // in line 2, between two good records
        std::string status;
        std::string detail;
    } cases[] = {
        {"damaged type digit", damagedType, "Hex record malformed",
         "in line 2: unknown record type 10"},
        {"damaged address digit", damagedAddress, kNonHex, "in line 2, column 5"},
        {"byte order mark inside the file", "\xEF\xBB\xBF" + Data(0x200, Bytes(16)),
         "Hex record malformed", "in line 2: 3 characters before the start code ':'"},
        {"stray text before the start code", "x" + Data(0x200, Bytes(16)), "Hex record malformed",
         "in line 2: 1 characters before the start code ':'"},
        {"stray text alone", "hello", "Hex record malformed", "in line 2: no start code ':'"},
        {"characters after the checksum", Data(0x200, Bytes(16)) + "0", "Hex record malformed",
         "in line 2: 1 characters after the checksum"},
        {"count larger than the record", ":11" + Data(0x200, Bytes(16)).substr(3), kChecksum,
         "in line 2: record cut off"},
        {"unknown type", Record(0x06, 0, {1}), "Hex record malformed",
         "in line 2: unknown record type 06"},
        {"address record of three bytes", Record(0x04, 0, {0, 1, 0}), "Hex record malformed",
         "in line 2: a type 04 record with 3 data bytes"},
        {"start address with a bad checksum", Record(0x05, 0, {0, 0, 1, 0}, 1), kChecksum,
         "in line 2"},
        {"end-of-file record with a bad checksum", Record(0x01, 0, {}, 1), kChecksum, "in line 2"},
    };
    for (const auto& c : cases) {
        notices.clear();
        const std::string path =
            WriteFile("case.hex", good + "\r\n" + c.token + "\r\n" + Data(0x300, Bytes(16)) +
                                      "\r\n" + kEof + "\r\n");
        EXPECT_EQ(Import(path), 1) << c.name;
        EXPECT_EQ(Status(), c.status) << c.name;
        EXPECT_EQ(notices, std::vector<std::string>{c.status + "\n" + c.detail}) << c.name;
        EXPECT_TRUE(MarkedPages().empty()) << c.name;
        EXPECT_EQ(Flash().FlashImage[0x200], 0xFF) << c.name;
    }
}

// An import that cannot open its file clears the marks, the byte count and the offset, and leaves
// the rest as the last import set it. PagesToErase therefore stays at 2 here, for pages 0 and 1,
// while no page is marked.
TEST_F(FlashTest, MissingFileKeepsTheLastImport) {
    // HexFile supplies the end-of-file record itself, or this import would be refused. The records
    // leave a saved word, image bytes and a highest address that differ from the empty state, so
    // keeping them can be told from resetting them.
    ASSERT_EQ(
        Import(HexFile({ExtendedLinear(0), Data(0x900, Bytes(16)), Data(0x7FC, {1, 2, 3, 4})})), 0);
    // Heap copy: the state is too large for the stack.
    const auto saved = std::make_unique<FlashState>(Flash());
    const FlashState& before = *saved;

    for (const std::string& path : {(dir / "missing.hex").string(), dir.string(), std::string()}) {
        notices.clear();
        EXPECT_EQ(Import(path), 1) << path;
        EXPECT_EQ(Status(), "File not exist");
        // The box names the path on a second line; the status keeps the bare text.
        EXPECT_EQ(notices, std::vector<std::string>{path.empty() ? std::string("File not exist")
                                                                 : "File not exist\n" + path});
        const FlashState& f = Flash();
        EXPECT_TRUE(MarkedPages().empty());
        EXPECT_EQ(f.ImportedBytes, 0u);
        EXPECT_EQ(f.AddressOffset, 0u);
        EXPECT_EQ(f.RecordCount, before.RecordCount);
        EXPECT_EQ(f.HighestAddress, before.HighestAddress);
        EXPECT_EQ(f.PagesToErase, before.PagesToErase);
        EXPECT_EQ(f.FlashImage, before.FlashImage);
        EXPECT_EQ(f.SavedPage0Word, before.SavedPage0Word);
    }
    EXPECT_EQ(ImportHexData(nullptr, text, &length), 1);
}

TEST_F(FlashTest, PathWithNonAsciiLettersOpens) {
    // The literals are split because a hex escape takes in every hex digit that follows: "\xBCf"
    // would be read as one escape with three digits. The same goes for the 'b' in the file name
    // below. The bytes are the UTF-8 form of the letters.
    const std::filesystem::path folder = dir / "Pr\xC3\xBC"
                                               "fstand \xC3\xA9t\xC3\xA9";
    std::filesystem::create_directory(folder);
    const std::filesystem::path path = folder / "\xC3\xBC"
                                                "bung.hex";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before Import reads it.
    std::ofstream(path, std::ios::binary) << Data(0x40, Bytes(16)) << "\n" << kEof << "\n";
    EXPECT_EQ(Import(path.string()), 0);
    EXPECT_EQ(Status(), "No error");
    EXPECT_EQ(Flash().ImportedBytes, 16u);
}

TEST_F(FlashTest, NextImportReplacesEverything) {
    ASSERT_EQ(Import(HexFile(
                  {Data(0x4000, Bytes(32)), Data(0x7FC, {9, 9, 9, 9}), Data(0x6000, Bytes(8))})),
              0);
    ASSERT_EQ(Import(HexFile({Data(0x100, Bytes(4))})), 0);
    const FlashState& f = Flash();
    EXPECT_EQ(f.RecordCount, 1u);
    EXPECT_EQ(f.ImportedBytes, 4u);
    EXPECT_EQ(f.HighestAddress, 0x103u);
    EXPECT_EQ(MarkedPages(), std::vector<uint32_t>{0});
    EXPECT_EQ(f.RecordTable[1].inUse, 0) << "no entry of the earlier import is left in use";
    EXPECT_EQ(f.FlashImage[0x4000], 0xFF);
    EXPECT_EQ(f.SavedPage0Word, (std::array<uint8_t, 4>{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(FlashTest, GetImportInfoArmsTheEraseCounter) {
    State().PagesLeftToErase = 255;
    ASSERT_EQ(Import(HexFile(
                  {ExtendedSegment(0x0800), Data(0x0000, Bytes(16)), Data(0x2000, Bytes(16))})),
              0);
    // ImportInfo is more than a query: it also sets PagesLeftToErase to the number of marked
    // pages, here from 255 to 2 for pages 16 and 20. Segment 0x0800 shifted by 4 gives the offset
    // 0x8000.
    const Info info = ImportInfo();
    EXPECT_EQ(info.highestAddress, 0xA00Fu);
    EXPECT_EQ(info.importedBytes, 32u);
    EXPECT_EQ(info.pagesToErase, 2);
    EXPECT_EQ(info.addressOffset, 0x8000u);
    EXPECT_EQ(State().PagesLeftToErase, 2);
}

TEST(ParseRecord, EveryTokenIsOneWholeRecord) {
    const struct {
        const char* token;
        RecordKind kind;
        hex::Flaw flaw;
        uint32_t value;
    } cases[] = {
        {":010040003E81", RecordKind::Data, hex::Flaw::None, 0},
        {":010040003e81", RecordKind::Data, hex::Flaw::None, 0}, // lower-case digits are hex digits
        {":00004000C0", RecordKind::Ignored, hex::Flaw::None,
         0}, // an empty data record gives nothing
        {":1:0040003E81", RecordKind::InvalidCharacter, hex::Flaw::NonHex, 3},
        {"X010040003E81", RecordKind::Malformed, hex::Flaw::NoStartCode, 0},
        {"ab:010040003E81", RecordKind::Malformed, hex::Flaw::BeforeStart, 2},
        {":010040003E8100", RecordKind::Malformed, hex::Flaw::AfterChecksum, 2},
        {":010040003E", RecordKind::ChecksumFailure, hex::Flaw::CutOff, 0},
        {":02000004000", RecordKind::ChecksumFailure, hex::Flaw::CutOff, 0},
        {":01", RecordKind::ChecksumFailure, hex::Flaw::CutOff, 0},
        {":", RecordKind::ChecksumFailure, hex::Flaw::CutOff, 0},
        {":010040063E7B", RecordKind::Malformed, hex::Flaw::UnknownType, 6},
        {":0300000400010AEE", RecordKind::Malformed, hex::Flaw::WrongLength, 4},
        {":03000003000102F7", RecordKind::Malformed, hex::Flaw::WrongLength, 3},
        {":04000003000000C0F9", RecordKind::ChecksumFailure, hex::Flaw::None, 0},
        {":0400000500000000F6", RecordKind::ChecksumFailure, hex::Flaw::None, 0},
    };
    for (const auto& c : cases) {
        const ParsedRecord r = ParseRecord(c.token, 0x1000);
        EXPECT_EQ(r.kind, c.kind) << c.token;
        EXPECT_EQ(r.flaw, c.flaw) << c.token;
        EXPECT_EQ(r.value, c.value) << c.token;
    }
    const ParsedRecord r = ParseRecord(":010040003E81", 0x1000);
    EXPECT_EQ(r.address, 0x1040u);
    EXPECT_EQ(r.length, 1);
    EXPECT_EQ(r.data[0], 0x3E);
}

} // namespace
} // namespace orvel::test
