// The input of a run is taken once: hashed and copied, so the import reads exactly the bytes the
// record's hash describes; a file too large to copy is still hashed and read in place.
#include "runs/InputCopy.h"

#include "runs/Sha256.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::runs {
namespace {

namespace fs = std::filesystem;

class InputCopyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quill_runs_input_" + std::to_string(::getpid()));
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

TEST_F(InputCopyTest, TheCopyKeepsTheBytesThatWereHashed) {
    const std::string text = ":0100000001FE\n:00000001FF\n";
    const std::string path = Write("a.hex", text);
    InputCopy copy;
    std::string error;
    ASSERT_TRUE(copy.Take(path, &error)) << error;
    EXPECT_TRUE(copy.Copied());
    EXPECT_NE(copy.Path(), path);
    EXPECT_EQ(copy.Sha256(), Sha256::Of(text));
    EXPECT_EQ(copy.Bytes(), text.size());
    // The named file replaced by a build meanwhile: the import still reads what was hashed.
    Write("a.hex", ":00000001FF\n");
    EXPECT_EQ(Read(copy.Path()), text);
}

TEST_F(InputCopyTest, AFileTooLargeToCopyIsStillHashed) {
    const std::string path = (dir_ / "huge.hex").string();
    const off_t size = (off_t{64} << 20) + 1; // one byte over the copy's limit, sparse
    { std::ofstream(path, std::ios::binary).put('\0'); }
    ASSERT_EQ(::truncate(path.c_str(), size), 0);
    InputCopy copy;
    std::string error;
    ASSERT_TRUE(copy.Take(path, &error)) << error;
    EXPECT_FALSE(copy.Copied());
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

TEST_F(InputCopyTest, WhatCannotBeReadHasNoHash) {
    const std::string fifo = (dir_ / "fifo.hex").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {(dir_ / "missing.hex").string(), fifo, dir_.string()}) {
        InputCopy copy;
        std::string error;
        EXPECT_FALSE(copy.Take(path, &error)) << path;
        EXPECT_FALSE(error.empty()) << path;
        EXPECT_TRUE(copy.Sha256().empty()) << path;
    }
}

} // namespace
} // namespace quill::runs
