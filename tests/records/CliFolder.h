// The fixture of the records' tests that run the built quillmark-cli (QUILL_CLI_BINARY): a folder
// of the test's own holding the default settings in Quillmark.ini, removed when the test ends.
#pragma once

#include "config/AppData.h"
#include "config/SettingsFile.h"

#include "CliProcess.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace quill::records::test {

inline bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Short enough for a PostgreSQL role name; distinct per test and process.
inline std::string TestTag() {
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return std::to_string(::getpid()) + "_" +
           std::to_string(std::hash<std::string>{}(test) % 1000000);
}

class CliFolderTest : public ::testing::Test {
  protected:
    // `folder`: the folder's name in the temporary folder.
    explicit CliFolderTest(const std::string& folder)
        : dir_(std::filesystem::temp_directory_path() / folder) {}

    void SetUp() override {
        std::filesystem::create_directories(dir_);
        CAppData data;
        data.AssignVersion();
        data.m_ProgramDir = dir_.string() + "/";
        data.AssignDefaults();
        const std::vector<uint8_t> bytes = config::EncodeSettings(data);
        std::ofstream(Path("Quillmark.ini"), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    // The tool with `args` and the folder's settings, run in the folder.
    cli::test::Result RunCli(std::vector<std::string> args, const cli::test::Env& env) const {
        args.insert(args.end(), {"--settings", Path("Quillmark.ini")});
        return cli::test::CliProcess(QUILL_CLI_BINARY, dir_.string()).Run(args, env);
    }

    const std::filesystem::path dir_;
};

} // namespace quill::records::test
