// The page-0 word `info` shows without a device: the CRC against its documented values, and the
// reading of page 0 against files whose page 0 is known by construction. That the words equal
// what the library writes is checked on the simulated bench by the binary tests.
#include "cli/HexFacts.h"

#include "../sequences/HexFiles.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <set>
#include <unistd.h>

namespace quill::cli {
namespace {

namespace fs = std::filesystem;
using quill::test::HexRecord;

constexpr const char* kEnd = ":00000001FF\n";

std::string Lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

TEST(Page0CrcTest, DocumentedValues) {
    std::array<uint8_t, kPage0Bytes> page{};
    page.fill(0xFF);
    EXPECT_EQ(Page0Crc(page.data()), 0x451873u);
    page.fill(0x00);
    EXPECT_EQ(Page0Crc(page.data()), 0x093FD4u);
    // The word itself (0x7FC..0x7FF) is outside the CRC.
    std::fill(page.begin() + kPage0WordOffset, page.end(), uint8_t{0xAB});
    EXPECT_EQ(Page0Crc(page.data()), 0x093FD4u);
}

TEST(Page0CrcTest, EveryBitCounts) {
    // A CRC that skipped a byte or a bit of a word would repeat a value here.
    std::array<uint8_t, kPage0Bytes> page{};
    page.fill(0xFF);
    const uint32_t blank = Page0Crc(page.data());
    std::set<uint32_t> seen{blank};
    for (uint32_t offset : {0u, 1u, 2u, 3u, 0x400u, 0x7F7u, 0x7FBu}) {
        for (int bit : {0, 7}) {
            page[offset] ^= static_cast<uint8_t>(1u << bit);
            const uint32_t crc = Page0Crc(page.data());
            page[offset] ^= static_cast<uint8_t>(1u << bit);
            EXPECT_LE(crc, 0xFFFFFFu);
            EXPECT_TRUE(seen.insert(crc).second) << "offset " << offset << " bit " << bit;
        }
    }
}

class HexFactsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quill_cli_facts_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    HexFacts Read(const std::string& text) {
        const std::string path = (dir_ / "f.hex").string();
        quill::test::WriteText(path, text);
        HexFacts facts;
        std::string error;
        EXPECT_TRUE(ReadHexFacts(path, &facts, &error)) << error;
        return facts;
    }
    fs::path dir_;
};

TEST_F(HexFactsTest, PageZeroAsTheImportBuildsIt) {
    const std::string text =
        HexRecord(0, 0x0000, {1, 2, 3, 4}) + "\n" +
        // A later record over the same bytes wins.
        HexRecord(0, 0x0002, {0x33, 0x44}) + "\n" +
        // Lower-case digits and two records on one line.
        Lower(HexRecord(0, 0x0010, {0x11, 0x22, 0x33, 0x44})) + " " + HexRecord(0, 0x0020, {9}) +
        "\n" +
        // The checksum word runs on into page 1: its first four bytes are moved aside.
        HexRecord(0, 0x07FC, {0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2}) + "\n" +
        // An extended segment address: 0x0100 * 16 = 0x1000, page 2.
        HexRecord(2, 0, {0x01, 0x00}) + "\n" + HexRecord(0, 0x0000, {0x77}) + "\n" + kEnd;
    const HexFacts f = Read(text);
    EXPECT_TRUE(f.usable);
    EXPECT_EQ(f.page0[0], 1);
    EXPECT_EQ(f.page0[1], 2);
    EXPECT_EQ(f.page0[2], 0x33);
    EXPECT_EQ(f.page0[3], 0x44);
    EXPECT_EQ(f.page0[0x10], 0x11);
    EXPECT_EQ(f.page0[0x13], 0x44);
    EXPECT_EQ(f.page0[0x20], 9);
    EXPECT_EQ(f.page0[0x30], 0xFF); // nothing there
    EXPECT_EQ(f.page0[0x7FC], 0xFF);
    EXPECT_EQ(f.savedWord, (std::array<uint8_t, 4>{0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(Page0Word(f, ChecksumChoice::File), 0xA4A3A2A1u);
    EXPECT_EQ(Page0Word(f, ChecksumChoice::Dev), 0x16400000u);
    EXPECT_EQ(f.pages, std::bitset<kImagePages>(0b111)); // pages 0, 1 and 2

    std::array<uint8_t, kPage0Bytes> expected{};
    expected.fill(0xFF);
    for (auto [at, value] : std::initializer_list<std::pair<int, int>>{{0, 1},
                                                                       {1, 2},
                                                                       {2, 0x33},
                                                                       {3, 0x44},
                                                                       {0x10, 0x11},
                                                                       {0x11, 0x22},
                                                                       {0x12, 0x33},
                                                                       {0x13, 0x44},
                                                                       {0x20, 9}}) {
        expected[static_cast<size_t>(at)] = static_cast<uint8_t>(value);
    }
    EXPECT_EQ(Page0Word(f, ChecksumChoice::Calc), Page0Crc(expected.data()));
}

TEST_F(HexFactsTest, NoDataInPageZeroGivesTheBlankCrc) {
    const HexFacts f =
        Read(HexRecord(4, 0, {0x00, 0x01}) + "\n" + HexRecord(0, 0, {1, 2}) + "\n" + kEnd);
    EXPECT_TRUE(f.usable);
    EXPECT_EQ(Page0Word(f, ChecksumChoice::Calc), 0x451873u);
    EXPECT_EQ(Page0Word(f, ChecksumChoice::File), 0xFFFFFFFFu);
    EXPECT_EQ(f.pages, std::bitset<kImagePages>(1ull << 32));
}

TEST_F(HexFactsTest, WhatTheImportWouldRefuseIsNotUsable) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"no end-of-file record", HexRecord(0, 0, {1}) + "\n"},
        {"end-of-file record in lower case", HexRecord(0, 0, {1}) + "\n:00000001ff\n"},
        {"non-hex data byte", ":01000000G0FF\n" + std::string(kEnd)},
        {"token longer than 519 characters", std::string(520, '1') + "\n" + kEnd},
        {"data beyond 24 bits",
         HexRecord(4, 0, {0x01, 0x00}) + "\n" + HexRecord(0, 0xFFFF, {1, 2}) + "\n" + kEnd},
        {"wrong data checksum", ":02003000556600\n" + std::string(kEnd)},
        {"cut-off checksum", ":0200300055\n" + std::string(kEnd)},
        {"wrong address checksum", ":020000040001F0\n" + std::string(kEnd)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(Read(c.text).usable) << c.name;
    }
    // Nothing after the end-of-file record is read, not even a refusable token.
    EXPECT_TRUE(Read(std::string(kEnd) + std::string(600, 'x') + "\n").usable);
}

TEST_F(HexFactsTest, HashCoversTheWholeFile) {
    const std::string text = std::string(kEnd) + "trailing bytes after the end\n";
    const HexFacts f = Read(text);
    EXPECT_EQ(f.fileBytes, text.size());
    EXPECT_EQ(f.sha256.size(), 64u);
    EXPECT_NE(f.sha256, Read(kEnd).sha256);
}

TEST_F(HexFactsTest, UnreadableFile) {
    HexFacts facts;
    std::string error;
    EXPECT_FALSE(ReadHexFacts((dir_ / "missing.hex").string(), &facts, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(ReadHexFacts(dir_.string(), &facts, &error)) << "a directory";
}

} // namespace
} // namespace quill::cli
