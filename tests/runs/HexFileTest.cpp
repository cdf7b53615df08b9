// The tool's one reading of a HEX file: the hash covers every byte while the facts stop where the
// import stops, a private copy gets every byte, and what cannot be read says why.
#include "runs/HexFile.h"

#include "base/Files.h"
#include "base/TempFile.h"

#include "../sequences/HexFiles.h"
#include "runs/Sha256.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace quill::runs {
namespace {

namespace fs = std::filesystem;
namespace hex = orvel::hex;
using quill::test::HexRecord;

class HexFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("quill_runs_hexfile_" + std::to_string(std::random_device{}()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string Write(const std::string& text) const {
        const std::string path = (dir_ / "f.hex").string();
        quill::test::WriteText(path, text);
        return path;
    }
    fs::path dir_;
};

TEST_F(HexFileTest, HashAndCopyTakeTheWholeFileFactsStopAtTheEnd) {
    const std::string text = HexRecord(0, 0x07FC, {0xA1, 0xA2, 0xA3, 0xA4, 1}) + "\n" +
                             HexRecord(0, 0x0000, {9}) + "\n:00000001FF\n" + std::string(600, 'x') +
                             "\n"; // after the end: never parsed
    const std::string path = Write(text);
    for (const bool hash : {false, true}) {
        std::string name;
        const int copy = base::OpenPrivateTempFile(&name);
        ASSERT_GE(copy, 0);
        HexFileFacts facts;
        HexFileOptions options;
        options.hash = hash;
        options.copyTo = hash ? copy : -1;
        options.facts = &facts;
        const HexFileRead read = ReadHexFile(path, options);
        ASSERT_EQ(read.status, HexFileRead::Status::Read) << read.error;
        EXPECT_EQ(read.sha256, hash ? Sha256::Of(text) : "");
        EXPECT_EQ(facts.refusal, hex::Refusal::None);
        EXPECT_EQ(facts.figures.importedBytes, 6u);
        EXPECT_EQ(facts.figures.pages, 0b11u);
        EXPECT_EQ(facts.page0[0], 9);
        EXPECT_EQ(facts.page0[0x7FC], 0xFF) << "the word is moved aside";
        EXPECT_EQ(facts.savedWord, (std::array<uint8_t, 4>{0xA1, 0xA2, 0xA3, 0xA4}));
        std::string copied(text.size() + 1, '\0');
        EXPECT_EQ(base::ReadAt(copy, copied.data(), copied.size(), 0),
                  static_cast<long long>(hash ? text.size() : 0));
        base::CloseFile(copy);
    }
}

TEST_F(HexFileTest, RefusalsAndUnreadableFiles) {
    HexFileFacts facts;
    HexFileOptions options;
    options.facts = &facts;
    // The reserved word is refused after reading, as the import refuses it.
    ReadHexFile(Write(HexRecord(0, 0x07F8, {0}) + "\n:00000001FF\n"), options);
    EXPECT_EQ(facts.refusal, hex::Refusal::ReservedWord);
    ReadHexFile(Write(HexRecord(0, 0, {1}) + "\n"), options);
    EXPECT_EQ(facts.refusal, hex::Refusal::NoEndOfFile);

    for (const std::string& path : {(dir_ / "missing.hex").string(), dir_.string()}) {
        const HexFileRead read = ReadHexFile(path, options);
        EXPECT_EQ(read.status, HexFileRead::Status::CannotOpen) << path;
        EXPECT_FALSE(read.error.empty()) << path;
    }
    options.maxBytes = 10;
    EXPECT_EQ(ReadHexFile(Write(std::string(11, ' ')), options).status,
              HexFileRead::Status::TooLarge);
    // A regular file that holds more than its size says (as one still being written does) is
    // held to the limit as it is read: a private copy in memory must not grow without end.
    options.facts = nullptr;
    options.hash = true;
    if (!base::IsRegularFile("/proc/self/status")) {
        GTEST_SKIP() << "no file here holds more than its size says";
    }
    const HexFileRead growing = ReadHexFile("/proc/self/status", options);
    EXPECT_EQ(growing.status, HexFileRead::Status::TooLarge) << growing.bytes;
    EXPECT_EQ(growing.error, "larger than the limit");
}

} // namespace
} // namespace quill::runs
