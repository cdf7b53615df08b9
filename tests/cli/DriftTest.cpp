// `info` reads HEX files with its own reader, since the library shows no image without a device.
// Random files hold the two readers together: the same verdict, the same pages, and the page-0
// word `info` announces is the one the library then programs on the simulated bench.
#include "cli/HexFacts.h"

#include "../sequences/HexFiles.h"
#include "Orvel_Core.h"
#include "platform/Notice.h"
#include "platform/Pause.h"
#include "sim/SimBench.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <unistd.h>

namespace quill::cli {
namespace {

namespace fs = std::filesystem;
using quill::test::HexRecord;

// A file of 1-12 records over a few pages, page 0 and its checksum word often among them, now and
// then an extended linear address or a record with a wrong checksum.
std::string RandomHex(std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, 99);
    const uint16_t bases[] = {0x0000, 0x07F0, 0x0800, 0x1FF8, 0x7000};
    std::string text;
    const int records = 1 + pick(rng) % 12;
    for (int r = 0; r < records; ++r) {
        if (pick(rng) < 8)
            text += HexRecord(4, 0, {0x00, static_cast<uint8_t>(pick(rng) % 2)}) + "\n";
        std::vector<uint8_t> data(1 + pick(rng) % 16);
        for (uint8_t& b : data)
            b = static_cast<uint8_t>(pick(rng) < 20 ? 0xFF : rng());
        uint16_t address = static_cast<uint16_t>(bases[pick(rng) % 5] + pick(rng) % 16);
        if (pick(rng) < 15)
            address = 0x07FC; // the checksum word itself
        std::string line = HexRecord(0, address, data);
        if (pick(rng) < 5)
            line[line.size() - 1] = line[line.size() - 1] == '0' ? '1' : '0';
        text += line + "\n";
    }
    return text + ":00000001FF\n";
}

TEST(InfoAgreesWithTheLibrary, OnRandomFiles) {
    orvel::sim::SimBench bench;
    orvel::platform::InstallDriver(&bench.dongle);
    orvel::platform::SetNoticePresenter([](std::string_view, std::string_view) {});
    orvel::platform::SetPauseHook([](uint32_t) {});
    const fs::path path =
        fs::temp_directory_path() / ("quill_drift_" + std::to_string(::getpid()) + ".hex");
    std::mt19937 rng(20261215);
    char text[256];
    uint8_t length = 0;
    int downloads = 0;
    for (int run = 0; run < 150; ++run) {
        const std::string hex = RandomHex(rng);
        quill::test::WriteText(path.string(), hex);
        HexFacts facts;
        std::string error;
        ASSERT_TRUE(ReadHexFacts(path.string(), &facts, &error, false)) << error;
        const uint8_t imported = ImportHexData(path.c_str(), text, &length);
        // The reserved word is the library's own check; every other refusal is shared.
        const bool reserved = std::string(text, length).find("reserved") != std::string::npos;
        ASSERT_EQ(facts.usable, imported == 0 || reserved) << hex << std::string(text, length);
        if (imported != 0)
            continue;
        uint32_t highest = 0, bytes = 0, offset = 0;
        uint8_t pages = 0;
        GetImportInfo(&highest, &bytes, &pages, &offset);
        ASSERT_EQ(facts.pages.count(), pages) << hex;
        if (pages == 0 || !facts.pages.test(0))
            continue; // page 0 is erased only when the file touches it

        // Download with each choice and read back the word the target holds.
        for (ChecksumChoice choice : {ChecksumChoice::Calc, ChecksumChoice::File}) {
            ASSERT_EQ(OpenDongle(text, &length), 0); // connects first, as the program does
            ASSERT_EQ(ImportHexData(path.c_str(), text, &length), 0);
            GetImportInfo(&highest, &bytes, &pages, &offset);
            uint8_t erased = 0;
            for (int p = 0; p < pages; ++p)
                ASSERT_EQ(DoPageErase(text, &length, &erased), 0);
            uint8_t allErased = 0;
            for (int p = 0; p < pages; ++p)
                ASSERT_EQ(DoPageWrite(text, &length, &allErased), 0) << std::string(text, length);
            ASSERT_EQ(DoWriteCRC(text, &length, static_cast<uint32_t>(choice)), 0);
            const auto& flash = bench.kernel.Flash();
            const uint32_t held = flash[0x7FC] | flash[0x7FD] << 8 | flash[0x7FE] << 16 |
                                  uint32_t{flash[0x7FF]} << 24;
            EXPECT_EQ(held, Page0Word(facts, choice)) << hex;
            ++downloads;
        }
    }
    EXPECT_GT(downloads, 20) << "the generator should give page 0 often";
    fs::remove(path);
    orvel::platform::InstallDriver(nullptr);
    orvel::platform::SetNoticePresenter(nullptr);
    orvel::platform::SetPauseHook(nullptr);
}

} // namespace
} // namespace quill::cli
