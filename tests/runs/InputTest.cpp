// The input of a run is taken once: hashed and copied (or turned into Intel HEX), so the import
// reads exactly the bytes the record's hash describes; a file too large to copy is still hashed
// and read in place.
#include "runs/Input.h"

#include "base/Files.h"

#include "runs/HexFile.h"
#include "runs/Sha256.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <vector>

namespace quill::runs {
namespace {

namespace fs = std::filesystem;

class InputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("quill_runs_input_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string Write(const std::string& name, const std::string& text) const {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

TEST_F(InputTest, TheCopyKeepsTheBytesThatWereHashed) {
    const std::string text = ":0100000001FE\n:00000001FF\n";
    const std::string path = Write("a.hex", text);
    Input copy;
    std::string error;
    ASSERT_TRUE(copy.Take(path, std::nullopt, true, &error)) << error;
    EXPECT_TRUE(copy.Private());
    EXPECT_NE(copy.Path(), path);
    EXPECT_EQ(copy.Sha256(), Sha256::Of(text));
    EXPECT_EQ(copy.Bytes(), text.size());
    // The named file replaced by a build meanwhile: the import still reads what was hashed.
    Write("a.hex", ":00000001FF\n");
    EXPECT_EQ(Read(copy.Path()), text);
}

TEST_F(InputTest, AFileTooLargeToCopyIsStillHashed) {
    const std::string path = (dir_ / "huge.hex").string();
    const long long size = (64LL << 20) + 1; // one byte over the copy's limit, sparse
    { std::ofstream(path, std::ios::binary).put('\0'); }
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
    Input copy;
    std::string error;
    ASSERT_TRUE(copy.Take(path, std::nullopt, true, &error)) << error;
    EXPECT_FALSE(copy.Private());
    EXPECT_EQ(copy.Path(), path);
    EXPECT_EQ(copy.Bytes(), static_cast<uint64_t>(size));
    Sha256 expected;
    const std::string zeros(1 << 20, '\0');
    for (int i = 0; i < 64; ++i) {
        expected.Update(zeros);
    }
    expected.Update(std::string(1, '\0'));
    EXPECT_EQ(copy.Sha256(), Sha256::Hex(expected.Finish()));
}

// Above the limit only an Intel HEX file goes on to the library; an S-record, an ELF or a raw
// binary is refused for its size, not read as Intel HEX.
TEST_F(InputTest, AnotherFormatTooLargeIsRefusedForItsSize) {
    const long long size = (64LL << 20) + 1;
    const struct {
        const char* name;
        std::string start;
        std::optional<uint32_t> base;
    } cases[] = {
        {"huge.s19", "S00600004844521B\n", std::nullopt},
        {"huge.elf",
         "\x7F"
         "ELF\x01\x01\x01",
         std::nullopt},
        {"huge.bin", std::string(16, '\0'), 0x800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Write(c.name, c.start);
        fs::resize_file(path, static_cast<std::uintmax_t>(size));
        Input input;
        std::string error;
        ASSERT_TRUE(input.Take(path, c.base, false, &error)) << error;
        EXPECT_TRUE(input.Refused());
        EXPECT_EQ(input.Refusal(),
                  "Firmware file larger than 64 MiB\n" + std::to_string(size) + " bytes");
    }
}

TEST_F(InputTest, WhatCannotBeReadHasNoHash) {
    const std::string fifo = (dir_ / "fifo.hex").string();
    std::vector<std::string> paths = {(dir_ / "missing.hex").string(), dir_.string()};
    if (base::MakeFifo(fifo)) {
        paths.push_back(fifo);
    } else {
        ASSERT_EQ(errno, ENOSYS) << "no FIFO where the system has them";
    }
    for (const std::string& path : paths) {
        Input copy;
        std::string error;
        EXPECT_FALSE(copy.Take(path, std::nullopt, true, &error)) << path;
        EXPECT_FALSE(error.empty()) << path;
        EXPECT_TRUE(copy.Sha256().empty()) << path;
    }
}

// Every format comes out as the same Intel HEX image; the hash stays that of the named file.
TEST_F(InputTest, EveryFormatIsImportedAsTheImageOfItsIntelHex) {
    const std::string dir = QUILL_FIRMWARE_FIXTURES;
    const auto factsOf = [](const std::string& path) {
        HexFileFacts facts;
        HexFileOptions options;
        options.facts = &facts;
        EXPECT_EQ(ReadHexFile(path, options).status, HexFileRead::Status::Read) << path;
        return facts;
    };
    const HexFileFacts expected = factsOf(dir + "/blink.hex");
    const struct {
        const char* file;
        std::optional<uint32_t> base;
        orvel::hex::Format format;
    } cases[] = {
        {"blink.hex", std::nullopt, orvel::hex::Format::IntelHex},
        {"blink.srec", std::nullopt, orvel::hex::Format::SRecord},
        {"blink.elf", std::nullopt, orvel::hex::Format::Elf},
        {"blink.bin", 0x800, orvel::hex::Format::Binary},
    };
    for (const auto& c : cases) {
        const std::string path = dir + "/" + c.file;
        Input input;
        std::string error;
        ASSERT_TRUE(input.Take(path, c.base, true, &error)) << c.file << ": " << error;
        EXPECT_FALSE(input.Refused()) << c.file << ": " << input.Refusal();
        EXPECT_EQ(input.Format(), c.format) << c.file;
        EXPECT_EQ(input.Sha256(), Sha256::Of(Read(path))) << c.file;
        ASSERT_TRUE(input.Private()) << c.file;
        const HexFileFacts facts = factsOf(input.Path());
        EXPECT_EQ(facts.refusal, orvel::hex::Refusal::None) << c.file;
        EXPECT_EQ(facts.figures.pages, expected.figures.pages) << c.file;
        EXPECT_EQ(facts.figures.importedBytes, expected.figures.importedBytes) << c.file;
        EXPECT_EQ(facts.figures.highestAddress, expected.figures.highestAddress) << c.file;
        EXPECT_EQ(facts.page0, expected.page0) << c.file;
    }
}

// Taken only for its facts (`info`) a file is read once and nothing is written; the facts are
// those of the private file the import would read, for every format and verdict.
TEST_F(InputTest, ItsFactsAreThoseOfTheFileTheImportWouldRead) {
    const std::string dir = QUILL_FIRMWARE_FIXTURES;
    // One byte in every other address: more data records than the import takes, once written.
    std::string scattered;
    for (uint32_t i = 0; i <= orvel::hex::kRecordCapacity; ++i) {
        const uint32_t at = 0x800 + 2 * i;
        const uint32_t byte = i & 0xFF;
        char record[16];
        std::snprintf(record, sizeof record, "S104%04X%02X%02X\n", at, byte,
                      ~(4 + (at >> 8) + (at & 0xFF) + byte) & 0xFF);
        scattered += record;
    }
    const struct {
        std::string path;
        std::optional<uint32_t> base;
    } cases[] = {
        {QUILL_SAMPLE_HEX, std::nullopt},
        {dir + "/blink.srec", std::nullopt},
        {dir + "/blink-boot.srec", std::nullopt},
        {dir + "/table-headers.elf", std::nullopt},
        {dir + "/blink.bin", 0x800},
        {Write("checksum.hex", ":0100000001FF\n:00000001FF\n"), std::nullopt},
        {Write("beyond.hex", ":020000040002F8\n:0100000001FE\n:00000001FF\n"), std::nullopt},
        {Write("scattered.s19", scattered + "S9030000FC\n"), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Input imported;
        Input facts;
        std::string error;
        ASSERT_TRUE(imported.Take(c.path, c.base, true, &error)) << error;
        ASSERT_TRUE(facts.Take(c.path, c.base, true, &error, Input::Purpose::Facts)) << error;
        ASSERT_FALSE(facts.Refused()) << facts.Refusal();
        ASSERT_NE(facts.Facts(), nullptr);
        EXPECT_FALSE(facts.Private());
        EXPECT_EQ(facts.Format(), imported.Format());
        EXPECT_EQ(facts.Sha256(), imported.Sha256());
        HexFileFacts expected;
        HexFileOptions options;
        options.facts = &expected;
        ASSERT_EQ(ReadHexFile(imported.Path(), options).status, HexFileRead::Status::Read);
        const HexFileFacts& got = *facts.Facts();
        EXPECT_EQ(got.refusal, expected.refusal);
        EXPECT_EQ(got.figures.refusal, expected.figures.refusal);
        EXPECT_EQ(got.figures.importedBytes, expected.figures.importedBytes);
        EXPECT_EQ(got.figures.highestAddress, expected.figures.highestAddress);
        EXPECT_EQ(got.figures.addressOffset, expected.figures.addressOffset);
        EXPECT_EQ(got.figures.pages, expected.figures.pages);
        EXPECT_EQ(got.page0, expected.page0);
        EXPECT_EQ(got.savedWord, expected.savedWord);
    }
}

// A file of another format that core/hex refuses is never handed to the import, and says why.
TEST_F(InputTest, ARefusedFileSaysWhichRecord) {
    std::string srec = Read(std::string(QUILL_FIRMWARE_FIXTURES) + "/blink.srec");
    srec[srec.find('\n') + 10] ^= 1; // a data digit of the first S1 record: its checksum fails
    const std::string path = Write("bad.srec", srec);
    Input input;
    std::string error;
    ASSERT_TRUE(input.Take(path, std::nullopt, true, &error)) << error;
    EXPECT_TRUE(input.Refused());
    EXPECT_NE(input.Refusal().find("line 2"), std::string::npos) << input.Refusal();
    EXPECT_FALSE(input.Private());
    Input binary;
    ASSERT_TRUE(binary.Take(path, 0x1FFFF, true, &error)) << error;
    EXPECT_TRUE(binary.Refused()) << "a binary that reaches past 128 KiB";
}

} // namespace
} // namespace quill::runs
