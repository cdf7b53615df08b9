// Random HEX files downloaded onto the simulated bench with random faults, through the download
// sequences. After every download either it reported success and the target's flash is exactly
// what the reference model says, or it reported a failure. A success with any other flash is
// the one outcome that must never happen.
//
// Seeded and reproducible: QUILL_PROPERTY_SEED=<n> runs one seed, QUILL_PROPERTY_SEEDS=<n> sets
// how many seeds a run covers (from QUILL_PROPERTY_FIRST_SEED, default 1).
#include "Reference.h"
#include "Rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

namespace quill::reliability {
namespace {

namespace fs = std::filesystem;

// SplitMix64: the same numbers from the same seed with any compiler and standard library.
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }
    uint32_t Between(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
    bool Percent(uint32_t p) { return Below(100) < p; }
    uint8_t Byte() { return static_cast<uint8_t>(Next()); }

  private:
    uint64_t state_;
};

// ---- random HEX files ----

class HexWriter {
  public:
    explicit HexWriter(Rng& rng) : rng_(rng) {}

    // A data record at an absolute address, with the address record it needs when the current
    // offset does not reach it: extended linear, or extended segment with an odd base.
    void Data(uint32_t at, const std::vector<uint8_t>& data) {
        if (at < offset_ || at - offset_ > 0xFFFF || rng_.Percent(5)) {
            if (rng_.Percent(60)) {
                Emit(HexLine(4, 0, {uint8_t(at >> 24), uint8_t(at >> 16)}));
                offset_ = at & 0xFFFF0000u;
            } else {
                const uint32_t lowest = at > 0xFFFF ? (at - 0xFFFF + 15) / 16 : 0;
                const uint32_t value = std::min<uint32_t>(lowest + rng_.Below(0x400), at / 16);
                Emit(HexLine(2, 0, {uint8_t(value >> 8), uint8_t(value)}));
                offset_ = value * 16;
            }
        }
        const bool lower = rng_.Percent(10);
        const bool broken = allowBroken && rng_.Percent(3); // the whole file is refused
        Emit(HexLine(0, static_cast<uint16_t>(at - offset_), data, lower, broken));
    }

    // Records the import passes over, or with allowBroken damage it refuses.
    void Noise() {
        switch (rng_.Below(5)) {
        case 0:
            Emit(HexLine(3, 0, {rng_.Byte(), rng_.Byte(), rng_.Byte(), rng_.Byte()}));
            break;
        case 1:
            Emit(HexLine(5, 0, {rng_.Byte(), rng_.Byte(), rng_.Byte(), rng_.Byte()}));
            break;
        case 2: // an unknown type and stray text are damage: the whole file is refused
            Emit(allowBroken ? HexLine(static_cast<uint8_t>(rng_.Between(6, 255)), rng_.Byte(),
                                       {rng_.Byte()})
                             : HexLine(3, 0, {0, 0, 0, 0}));
            break;
        case 3:
            Emit(!allowBroken       ? HexLine(0, rng_.Byte(), {})
                 : rng_.Percent(50) ? "note"
                                    : "Generated-by-test");
            break;
        case 4:
            Emit(":00000001ff"); // an end record in lower case is no end
            break;
        }
    }

    void Emit(const std::string& token) {
        static const char* const kSeparators[] = {"\n", "\r\n", " ", "\t", "\n\n"};
        text_ += token;
        text_ += kSeparators[rng_.Below(5)];
    }

    std::string Finish() {
        Emit(rng_.Percent(80) ? ":00000001FF" : ":00000001FFtrailing");
        if (rng_.Percent(20))
            text_ += ":0400000012345678DE\nwhatever follows the end\n";
        return text_;
    }

    uint32_t offset() const { return offset_; }
    bool allowBroken = true;

  private:
    Rng& rng_;
    std::string text_;
    uint32_t offset_ = 0;
};

std::vector<uint8_t> RandomBytes(Rng& rng, uint32_t n) {
    std::vector<uint8_t> data(n);
    const int style = static_cast<int>(rng.Below(4));
    for (uint8_t& b : data)
        b = style == 0 ? 0xFF : style == 1 ? rng.Byte() | 0xF0 : rng.Byte();
    return data;
}

struct GeneratedFile {
    std::string text;
    const char* profile;
};

GeneratedFile RandomHexFile(Rng& rng) {
    HexWriter w(rng);
    // A damaged record refuses the whole file: only some files may hold one, or few would pass.
    w.allowBroken = rng.Percent(15);
    const uint32_t profile = rng.Below(20);
    if (profile == 0) {
        if (rng.Percent(50))
            w.Noise();
        return {w.Finish(), "no data"};
    }
    if (profile == 1) {
        // Many records: sometimes exactly the 12000 the record table holds, or one more.
        const bool full = rng.Percent(30);
        const uint32_t records = full ? (rng.Percent(80) ? 12000 : 12001) : rng.Between(500, 3000);
        w.allowBroken = w.allowBroken && !full;
        uint32_t at = rng.Below(0x4000);
        for (uint32_t i = 0; i < records; ++i) {
            w.Data(at % 0x20000, RandomBytes(rng, 1));
            at += rng.Percent(90) ? 1 : rng.Between(0, 0x900);
        }
        return {w.Finish(), "many records"};
    }
    if (profile == 2) {
        // The edges: the top of the flash, 32-byte records, a token of exactly 519 characters.
        const uint32_t top = 0x20000 - rng.Between(1, 64);
        w.Data(top, RandomBytes(rng, std::min<uint32_t>(32, 0x20000 - top)));
        if (rng.Percent(50))
            w.Data(0x1FFFF,
                   RandomBytes(rng, rng.Percent(70) ? 2 : 1)); // one byte past the flash, or not
        if (rng.Percent(20))
            w.Data(0x20000 - 16, RandomBytes(rng, 32)); // beyond the limit
        std::string padded =
            HexLine(0, static_cast<uint16_t>(0x1000 - w.offset()), RandomBytes(rng, 32));
        if (w.offset() == 0) {
            padded.append(519 - padded.size(), 'x'); // characters after the checksum are not read
            w.Emit(padded);
        }
        if (rng.Percent(70))
            w.Data(rng.Below(0x7E0), RandomBytes(rng, 32));
        for (uint32_t page = rng.Below(3); page < 64; page += rng.Between(5, 30))
            w.Data(page * 0x800 + 0x800 - 32, RandomBytes(rng, 32));
        return {w.Finish(), "limits"};
    }
    if (profile == 3) {
        // Page 0 alone: its first pass is the last page written before the page-0 pass.
        for (uint32_t i = rng.Between(1, 20); i > 0; --i) {
            const uint32_t length = rng.Between(1, 32);
            w.Data(rng.Below(0x7F8 - length + 1), RandomBytes(rng, length));
        }
        if (rng.Percent(50))
            w.Data(0x7FC, RandomBytes(rng, 4));
        return {w.Finish(), "page 0 only"};
    }
    // Typical: clusters of records with gaps, overlaps and page crossings.
    const uint32_t records = rng.Between(1, 80);
    std::vector<uint32_t> hot;
    for (uint32_t i = rng.Between(1, 4); i > 0; --i)
        hot.push_back(rng.Below(0x20000));
    if (rng.Percent(70))
        hot.push_back(rng.Below(0x7E0)); // page 0, as firmware with its vectors has
    uint32_t cursor = hot[0];
    for (uint32_t i = 0; i < records; ++i) {
        if (rng.Percent(8)) {
            w.Noise();
            continue;
        }
        if (rng.Percent(25))
            cursor = hot[rng.Below(static_cast<uint32_t>(hot.size()))] + rng.Below(0x100);
        const uint32_t length = rng.Between(1, 32);
        if (rng.Percent(10) && cursor >= 16)
            cursor -= rng.Between(1, 16); // overlap what came before
        w.Data(std::min<uint32_t>(cursor, 0x20000 - length), RandomBytes(rng, length));
        cursor += length + (rng.Percent(80) ? 0 : rng.Below(0x1000));
    }
    if (rng.Percent(40))
        w.Data(0x7FC, RandomBytes(rng, 4)); // the file's own checksum word
    if (rng.Percent(10))
        w.Data(0x7F8, rng.Percent(50) ? std::vector<uint8_t>(4, 0xFF) : RandomBytes(rng, 4));
    if (rng.Percent(3))
        w.Data(0x20000 + rng.Below(0x100), RandomBytes(rng, 4)); // above the flash
    return {w.Finish(), "typical"};
}

// The flash the target held before: some pages blank, others an older firmware.
std::vector<uint8_t> RandomOldFlash(Rng& rng) {
    std::vector<uint8_t> flash(kRefImageSize, 0xFF);
    const uint32_t style = rng.Below(3);
    for (uint32_t p = 0; p < kRefPages; ++p) {
        if (style == 0 || (style == 1 && rng.Percent(50)))
            continue;
        for (uint32_t i = 0; i < kRefPageSize; ++i)
            flash[p * kRefPageSize + i] = rng.Byte();
    }
    return flash;
}

// ---- the property ----

struct Tally {
    uint64_t runs = 0;
    uint64_t successes = 0;
    uint64_t failures = 0;
    uint64_t faulted = 0;
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 10) : fallback;
}

bool Succeeded(const std::vector<Line>& lines) {
    return !lines.empty() && lines.back() == Line{kDownloadDone, LineKind::Plain};
}

bool HasError(const std::vector<Line>& lines) {
    return std::any_of(lines.begin(), lines.end(),
                       [](const Line& l) { return l.kind == LineKind::Error; });
}

size_t FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return i;
}

// One seed: a bench with an older flash and a few downloads in a row, each with its own file
// and faults, the library keeping its state from one to the next as it does in the program.
void RunSeed(uint64_t seed, const fs::path& dir, Tally& tally) {
    Rng rng(seed);
    Rig rig(dir.string());
    rig.bench.kernel.Flash() = RandomOldFlash(rng);
    rig.data.m_UserNad = rng.Percent(50) ? 127 : static_cast<uint8_t>(rng.Between(1, 126));
    const bool assign = rng.Percent(70);
    // Assign NAD names the target by the variant the library found last ('0' before any), so
    // a target of another variant never takes a user NAD: those seeds keep to variant '0'.
    const bool assignsNad = assign && rig.data.m_UserNad != 127;
    rig.bench.kernel.variant = assignsNad ? '0' : static_cast<char>('0' + rng.Below(3));
    const std::string repro = "QUILL_PROPERTY_SEED=" + std::to_string(seed);

    for (int run = 0; run < 3; ++run) {
        const GeneratedFile file = RandomHexFile(rng);
        const std::string path = rig.WriteHex("run" + std::to_string(run) + ".hex", file.text);
        const RefImport ref = ReferenceImport(file.text);
        rig.data.m_ChecksumMode = static_cast<int32_t>(rng.Below(4));
        rig.plan.clear();
        rig.fired.clear();
        const uint32_t faults = rng.Percent(40) ? 0 : rng.Between(1, 2);
        const uint32_t exchanges = 8 + 5 * (ref.pagesToErase + 1);
        for (uint32_t i = 0; i < faults; ++i)
            rig.plan.push_back({rng.Below(exchanges), static_cast<Fault>(rng.Between(1, 7)),
                                static_cast<int>(rng.Between(1, 6))});
        rig.bench.dongle.Replug();
        rig.bench.dongle.ResetCounters();
        const std::vector<uint8_t> before = rig.bench.kernel.Flash();

        const std::vector<Line> connect = rig.Start(assign);
        const std::vector<Line> download = rig.Flash();
        ++tally.runs;
        if (!rig.fired.empty())
            ++tally.faulted;
        std::string struck;
        for (const Injection& i : rig.plan) {
            const bool hit = std::count(rig.fired.begin(), rig.fired.end(), i.index) != 0;
            struck += std::string(", ") + FaultName(i.fault) + " at write " +
                      std::to_string(i.index) + (hit ? "" : " (not reached)");
        }
        const std::string where = repro + " run " + std::to_string(run) + " (" + file.profile +
                                  ", checksum mode " + std::to_string(rig.data.m_ChecksumMode) +
                                  struck + ")";

        if (Succeeded(download)) {
            ++tally.successes;
            const std::vector<uint8_t> wanted =
                ExpectedFlashAfter(ref, rig.data.m_ChecksumMode, before);
            const std::vector<uint8_t>& flash = rig.bench.kernel.Flash();
            if (flash != wanted) {
                const size_t at = FirstDifference(flash, wanted);
                ADD_FAILURE() << "SUCCESS WITH A WRONG FLASH, " << where
                              << ": first difference at 0x" << std::hex << at << " (flash "
                              << int{flash[at]} << ", reference " << int{wanted[at]} << ")"
                              << std::dec << (ref.open ? ", file: " + ref.openReason : "") << "\n"
                              << rig.Dump(download) << "file kept at " << path;
                return;
            }
            if (!ref.open) {
                EXPECT_EQ(download.at(1).text,
                          Format("      %u bytes imported from file, %u pages to erase",
                                 ref.importedBytes, ref.pagesToErase))
                    << where;
            }
            EXPECT_TRUE(ref.open || (ref.MustImport() && ref.highestAddress < 0x20000))
                << where << ": downloaded a file it must refuse";
        } else {
            ++tally.failures;
            EXPECT_TRUE(HasError(connect) || HasError(download))
                << where << ": ended without success and without an error line\n"
                << rig.Dump(connect) << rig.Dump(download);
            // Without faults the connection must come up (when it sends no Assign NAD, which
            // depends on what an earlier faulted run left), and a sound file within the flash
            // must then go through.
            const bool connected = !connect.empty() && connect.back().kind == LineKind::Success;
            EXPECT_FALSE(rig.fired.empty() && !assignsNad && !connected)
                << where << ": a connection without faults failed\n"
                << rig.Dump(connect);
            const bool clean =
                ref.MustImport() && ref.highestAddress < 0x20000 && ref.pagesToErase > 0;
            EXPECT_FALSE(rig.fired.empty() && connected && clean)
                << where << ": a download without faults failed\n"
                << rig.Dump(download) << "file kept at " << path;
        }
        const std::string resting = rig.RestingFaults();
        EXPECT_EQ(resting, "") << where;
        if (::testing::Test::HasFailure()) {
            std::cout << "reproduce with " << repro << "\n";
            return;
        }
    }
}

TEST(DownloadProperty, NoSuccessWithAWrongFlash) {
    const fs::path dir =
        fs::temp_directory_path() / ("quill_property_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const uint64_t single = EnvNumber("QUILL_PROPERTY_SEED", 0);
    const uint64_t first = single != 0 ? single : EnvNumber("QUILL_PROPERTY_FIRST_SEED", 1);
    const uint64_t count = single != 0 ? 1 : EnvNumber("QUILL_PROPERTY_SEEDS", 120);
    Tally tally;
    for (uint64_t seed = first; seed < first + count && !::testing::Test::HasFailure(); ++seed)
        RunSeed(seed, dir, tally);
    std::cout << "seeds " << first << ".." << first + count - 1 << ": " << tally.runs
              << " downloads, " << tally.faulted << " with faults, " << tally.successes
              << " succeeded, " << tally.failures << " failed\n";
    // The property means little if nothing ever succeeds or nothing ever fails.
    if (count >= 50) {
        EXPECT_GT(tally.successes, tally.runs / 5);
        EXPECT_GT(tally.failures, tally.runs / 10);
    }
    if (!::testing::Test::HasFailure()) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
}

} // namespace
} // namespace quill::reliability
