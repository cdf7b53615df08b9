// The HEX reader takes a file in pieces of any size: the import hands it 64 KiB blocks, so a
// token may be cut anywhere. Every cut must read as the whole text does.
#include "FlashFixture.h"

#include "hex/Hex.h"

#include <cstring>
#include <memory>

namespace orvel::test {
namespace {

struct Read {
    hex::Figures figures;
    std::vector<uint8_t> records; // the entries written, byte for byte
};

// `piece` must not be zero, or the loop never moves on. End is called even after Feed has returned
// false, since it hands over the figures, a refusal among them.
Read ReadInPieces(const std::string& text, size_t piece) {
    // make_unique value-initialises the array, so entry bytes the reader does not write are alike
    // in every run, and the raw bytes can be compared.
    auto table = std::make_unique<hex::RecordEntry[]>(hex::kRecordCapacity);
    hex::Reader reader(table.get());
    for (size_t at = 0; at < text.size(); at += piece) {
        if (!reader.Feed(text.data() + at, std::min(piece, text.size() - at)))
            break;
    }
    Read out{reader.End(), {}};
    const auto* bytes = reinterpret_cast<const uint8_t*>(table.get());
    out.records.assign(bytes, bytes + sizeof(hex::RecordEntry) * out.figures.recordCount);
    return out;
}

TEST(HexReader, EveryCutReadsAsTheWhole) {
    // 254 data bytes: 519 characters, read whole and refused for its count, not its length.
    const std::string longest = Data(0x80, Bytes(254));
    const struct {
        const char* name;
        std::string text;
        hex::Refusal refusal;
    } cases[] = {
        {"records and every kind of white space",
         Data(0x0000, Bytes(16)) + "\r\n" + ExtendedLinear(1) + " \t" + Data(0x0FF0, Bytes(32)) +
             "\v\f" + ExtendedSegment(0x10) + "\n" + Data(0x0004, {1, 2}) + "\n" + kEof + "\n",
         hex::Refusal::None},
        {"a token of the longest length", Data(0x10, {7}) + "\n" + longest + "\n" + kEof,
         hex::Refusal::TooManyBytes},
        {"a token one longer", Data(0x10, {7}) + "\n" + longest + "0\n" + kEof,
         hex::Refusal::TokenTooLong},
        // Control and high bytes are no white space: they belong to the token they are in.
        {"a token of control bytes",
         Data(0x10, {7}) + "\n" + Data(0x20, {1}) + std::string(600, '\x01') + "\x80\xFF\n" + kEof,
         hex::Refusal::TokenTooLong},
        {"an end-of-file record that runs on",
         Data(0x10, {7}) + "\n" + kEof + std::string(600, 'x') + "\n" + Data(0x20, {1}),
         hex::Refusal::None},
        {"a bad checksum after good records",
         Data(0x10, {7}) + "\n" + Data(0x20, {1, 2}, 1) + "\n" + kEof,
         hex::Refusal::ChecksumFailure},
        {"a damaged record after lines of every ending",
         Data(0x10, {7}) + "\r\n\n" + Data(0x20, {1}) + "\n\n\n" + Data(0x30, {1}) + "x\n" + kEof,
         hex::Refusal::HexMalformed},
        {"a byte order mark, then the records", "\xEF\xBB\xBF" + Data(0x10, {7}) + "\n" + kEof,
         hex::Refusal::None},
        {"a byte order mark on a line of its own", "\xEF\xBB\xBF\n" + Data(0x10, {7}) + "\n" + kEof,
         hex::Refusal::None},
        {"a byte order mark after white space", " \xEF\xBB\xBF" + Data(0x10, {7}) + "\n" + kEof,
         hex::Refusal::HexMalformed},
        {"no end-of-file record, the last token cut by the end",
         Data(0x10, {7}) + "\n" + Data(0x20, {1, 2}), hex::Refusal::NoEndOfFile},
    };
    for (const auto& c : cases) {
        const Read whole = ReadInPieces(c.text, c.text.size());
        EXPECT_EQ(whole.figures.refusal, c.refusal) << c.name;
        EXPECT_EQ(whole.figures.byteOrderMark,
                  c.refusal == hex::Refusal::None && c.text[0] == '\xEF')
            << c.name;
        for (const size_t piece : {1, 2, 3, 7, 11, 64, 519, 520, 521}) {
            const Read cut = ReadInPieces(c.text, piece);
            EXPECT_EQ(cut.figures.refusal, whole.figures.refusal) << c.name << " / " << piece;
            EXPECT_EQ(cut.figures.recordCount, whole.figures.recordCount)
                << c.name << " / " << piece;
            EXPECT_EQ(cut.figures.importedBytes, whole.figures.importedBytes) << c.name;
            EXPECT_EQ(cut.figures.highestAddress, whole.figures.highestAddress) << c.name;
            EXPECT_EQ(cut.figures.addressOffset, whole.figures.addressOffset) << c.name;
            EXPECT_EQ(cut.figures.pages, whole.figures.pages) << c.name;
            EXPECT_EQ(cut.figures.line, whole.figures.line) << c.name << " / " << piece;
            EXPECT_EQ(cut.figures.detail, whole.figures.detail) << c.name << " / " << piece;
            EXPECT_EQ(cut.figures.byteOrderMark, whole.figures.byteOrderMark) << c.name;
            EXPECT_TRUE(cut.records == whole.records) << c.name << " / " << piece;
        }
    }
}

TEST(HexReader, RefusalNamesTheLineOfItsToken) {
    const struct {
        std::string text;
        std::string detail;
    } cases[] = {
        {Data(0x10, {7}) + "\r\n\n" + Data(0x20, {1}) + "\n\n\n" + Data(0x30, {1}, 1) + "\n" + kEof,
         "in line 6"},
        // Several records on one line share it.
        {Data(0x10, {7}) + " " + Data(0x20, {1}, 1) + "\n" + kEof, "in line 1"},
        {"\xEF\xBB\xBF\n" + Data(0x10, {7}) + "x\n" + kEof,
         "in line 2: 1 characters after the checksum"},
        {Data(0x10, {7}) + "\n" + Data(0x20, {1}), ""}, // no end-of-file record: no line
    };
    for (const auto& c : cases) {
        for (const size_t piece : {size_t{1}, size_t{5}, c.text.size()}) {
            const Read read = ReadInPieces(c.text, piece);
            EXPECT_NE(read.figures.refusal, hex::Refusal::None) << c.text;
            EXPECT_EQ(read.figures.detail, c.detail) << c.text << " / " << piece;
        }
    }
}

} // namespace
} // namespace orvel::test
