// Shared fixture of the flash tests: a fresh simulated bench, recorded notices and pauses, a
// folder for HEX files, and the check that every test leaves the link closed.
#pragma once

#include "Orvel_Core.h"
#include "base/Files.h"
#include "flash/Image.h"
#include "link/Link.h"
#include "platform/Notice.h"
#include "platform/Pause.h"
#include "sim/SimBench.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvel::test {

// One Intel HEX record with its checksum; `checksumError` adds to the checksum byte.
inline std::string Record(uint8_t type, uint16_t address, const std::vector<uint8_t>& data,
                          int checksumError = 0) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string out = ":";
    auto put = [&](uint8_t b) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    };
    // The sum takes in the length, both address bytes, the type and then each data byte; only its
    // low byte matters in the end, so carries above it are harmless.
    unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
    // The length field holds one byte, so `data` must stay within 255 bytes for the record to
    // describe itself correctly.
    put(static_cast<uint8_t>(data.size()));
    put(static_cast<uint8_t>(address >> 8));
    put(static_cast<uint8_t>(address));
    put(type);
    for (uint8_t b : data) {
        put(b);
        sum += b;
    }
    // Two's complement of the low byte, so all bytes of a good record add up to 0 modulo 256.
    // Data(0x7FC, {0xEF, 0xBE, 0xAD, 0xDE}) sums to 0x43F, giving 0x100 - 0x3F = 0xC1. A low byte
    // of 0 gives 0x100, which the cast turns into 0x00.
    put(static_cast<uint8_t>(0x100 - (sum & 0xFF) + checksumError));
    return out;
}

inline std::string Data(uint16_t address, const std::vector<uint8_t>& data, int checksumError = 0) {
    return Record(0x00, address, data, checksumError);
}
inline std::string ExtendedLinear(uint16_t value) {
    // The value goes high byte first, unlike the little-endian words in the image:
    // ExtendedLinear(1) yields ":020000040001F9".
    return Record(0x04, 0, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}
inline std::string ExtendedSegment(uint16_t value) {
    return Record(0x02, 0, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)});
}
inline const std::string kEof = ":00000001FF";

// `count` bytes counting up from `first`.
inline std::vector<uint8_t> Bytes(uint32_t count, uint8_t first = 0) {
    std::vector<uint8_t> out(count);
    // The cast wraps past 0xFF, so Bytes(3, 0xFE) is FE FF 00.
    for (uint32_t i = 0; i < count; ++i)
        out[i] = static_cast<uint8_t>(first + i);
    return out;
}

class FlashTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetLibraryState();
        ResetFlashState();
        platform::InstallDriver(&bench.dongle);
        platform::SetNoticePresenter([this](std::string_view title, std::string_view text) {
            EXPECT_EQ(title, "Orvel-Kernel");
            notices.emplace_back(text);
        });
        platform::SetPauseHook([this](uint32_t ms) {
            pauses.push_back(ms);
            bench.dongle.Clock().pauseMicros += uint64_t{ms} * 1000;
        });
        dir = quill::base::MakeTempFolder(quill::base::TempFolder() + "flash_test_");
        ASSERT_FALSE(dir.empty());
    }

    void TearDown() override {
        // These checks come before the driver is removed and are non-fatal, so the cleanup below
        // runs even when a test leaves the link open.
        EXPECT_EQ(State().LinkUseCount, 0u);
        EXPECT_EQ(State().DeviceHandle, 0u);
        EXPECT_FALSE(bench.dongle.IsOpen());
        SetCallbacks(nullptr, nullptr, nullptr);
        // The driver points into `bench` and both hooks capture `this`, so they must be detached
        // before the fixture is destroyed.
        platform::InstallDriver(nullptr);
        platform::SetNoticePresenter(nullptr);
        platform::SetPauseHook(nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    // Writes `content` as a file in the test's folder and returns its path.
    std::string WriteFile(const std::string& name, const std::string& content) {
        const std::filesystem::path path = dir / name;
        // The temporary stream closes at the end of this statement, so the content is flushed
        // before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // The records one per line, then the end-of-file record.
    std::string HexFile(const std::vector<std::string>& records, bool endOfFile = true) {
        std::string content;
        for (const std::string& r : records)
            content += r + "\n";
        if (endOfFile)
            content += kEof + "\n";
        // The name is fixed, so a second call in the same test overwrites the earlier file.
        return WriteFile("image.hex", content);
    }

    uint8_t Import(const std::string& path) {
        // The filler makes leftover text from an earlier import, or bytes never written, show up
        // in Status().
        std::fill(std::begin(text), std::end(text), 'x');
        return ImportHexData(path.c_str(), text, &length);
    }

    // Takes exactly `length` characters and looks for no terminator; `length` must not exceed the
    // size of `text`.
    std::string Status() const { return std::string(text, length); }

    struct Info {
        uint32_t highestAddress = 0;
        uint32_t importedBytes = 0;
        uint8_t pagesToErase = 0;
        uint32_t addressOffset = 0;
    };
    Info ImportInfo() {
        Info info;
        GetImportInfo(&info.highestAddress, &info.importedBytes, &info.pagesToErase,
                      &info.addressOffset);
        return info;
    }

    std::vector<uint32_t> MarkedPages() const {
        std::vector<uint32_t> pages;
        for (const PageEntry& p : Flash().PageTable) {
            // Both flags must agree on every page, marked or not, so returning the pages by
            // eraseFlag alone is enough.
            EXPECT_EQ(p.eraseFlag, p.writeFlag) << "page " << int(p.pageNumber);
            if (p.eraseFlag)
                pages.push_back(p.pageNumber);
        }
        return pages;
    }

    sim::SimBench bench;
    std::vector<std::string> notices;
    std::vector<uint32_t> pauses;
    std::filesystem::path dir;
    char text[100] = {};
    uint8_t length = 0;
};

} // namespace orvel::test
