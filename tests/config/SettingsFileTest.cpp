// The settings file and the listing, in a temporary program folder of their own.
#include "config/SettingsFile.h"
#include "config/AppData.h"
#include "platform/Notice.h"

#include <gtest/gtest.h>

#include "base/Files.h"

#include <cerrno>
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Test-side encoders, written from the file layout and independent of the code under test.
Bytes I32(std::uint32_t v) {
    // Low byte first: 0x12345678 becomes 78 56 34 12. Negative settings come in as their two's
    // complement, so -1 is four FF bytes.
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}
Bytes Str(std::string_view s) {
    // The one-byte prefix reaches only to 254, since 0xFF announces a longer form. Longer strings
    // need the prefixes listed at StringPrefix.
    EXPECT_LT(s.size(), 255u);
    Bytes out{static_cast<std::uint8_t>(s.size())};
    out.insert(out.end(), s.begin(), s.end());
    return out;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every persistent setting, for comparing whole records.
auto Settings(const CAppData& d) {
    // The values are copied in the order the file stores them, sixteen in all. A setting left out
    // here would go unchecked in every comparison that uses this tuple.
    return std::make_tuple(d.m_BrowserPath, d.m_HelpPath, d.m_AutoClear, d.m_ColorList, d.m_HexFile,
                           d.m_MassErase, d.m_SpareFlag, d.m_Program, d.m_Verify, d.m_Protect,
                           d.m_ProtectionValue, d.m_RunCommand, d.m_ChecksumMode, d.m_UserNad,
                           d.m_LastPage, d.m_ProtectionKey);
}

// Settings far from the defaults in every item, with short strings (one-byte prefixes).
void SetUnusual(CAppData& d) {
    d.m_BrowserPath = "/opt/br\xC3\xB6wser/run";
    // The lone E9 byte is not valid UTF-8. It has to come back unchanged, which shows that paths
    // are stored as bytes and not converted.
    d.m_HelpPath = "/srv/h\xE9lp";
    d.m_AutoClear = 0;
    d.m_ColorList = 0x7FFFFFFF;
    d.m_HexFile = "/home/b\xC3\xA4nk/fw.hex";
    // Flags get values other than 0 and 1 here and below, so a load or save that reduced them to
    // yes or no would be caught.
    d.m_MassErase = -1;
    d.m_SpareFlag = 0x12345678;
    d.m_Program = 0;
    d.m_Verify = 2;
    d.m_Protect = 1;
    // The top bit is set, so all 32 bits have to survive the trip.
    d.m_ProtectionValue = 0xDEADBEEF;
    d.m_RunCommand = 0;
    d.m_ChecksumMode = 7;
    // The largest value that fits, as this item takes a single byte in the file.
    d.m_UserNad = 255;
    d.m_LastPage = 1;
    d.m_ProtectionKey = "k3y";
}

// Whether this process may write a file that is read-only to it: root with CAP_DAC_OVERRIDE
// may. scripts/test.sh runs the read-only tests once more without that capability.
bool WritesReadOnlyFiles(const std::string& dir) {
    const std::string probe = dir + "/read_only_probe";
    // Creating a file with a read-only mode still gives a writable descriptor, so this open proves
    // nothing; the second open is the actual probe.
    const int made = quill::base::OpenFile(probe, O_WRONLY | O_CREAT | O_TRUNC, 0444);
    if (made < 0)
        return false;
    quill::base::CloseFile(made);
    // The mode passed to open counts only when the file is new, and the umask can narrow it, so
    // the permissions are set again explicitly.
    fs::permissions(probe, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const int fd = quill::base::OpenFile(probe, O_WRONLY);
    if (fd >= 0)
        quill::base::CloseFile(fd);
    // Some platforms refuse to delete a read-only file, so write permission is given back before
    // the removal.
    fs::permissions(probe, fs::perms::owner_all);
    quill::base::RemoveFile(probe);
    // The descriptor is closed by now; its number only tells whether the second open succeeded.
    return fd >= 0;
}

class SettingsFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        m_Dir = quill::base::MakeTempFolder(quill::base::TempFolder() + "quill_config_");
        // On failure the folder name stays empty rather than becoming "/", which TearDown would
        // then remove.
        ASSERT_FALSE(m_Dir.empty());
        m_Dir += "/";
        m_Data = Fresh(m_Dir);
        // Only the text of a notice is kept and its first argument is dropped, so the tests
        // compare texts and their order.
        orvel::platform::SetNoticePresenter(
            [this](std::string_view, std::string_view text) { m_Notices.emplace_back(text); });
    }
    void TearDown() override {
        // The presenter holds a pointer to this fixture, which is destroyed after the test, so it
        // must not stay registered.
        orvel::platform::SetNoticePresenter(nullptr);
        fs::remove_all(m_Dir);
    }

    // A record as the start-up leaves it before the load.
    static CAppData Fresh(const std::string& dir) {
        CAppData d;
        // The folder comes first because the defaults build the sample and help paths from it and
        // AssignSettingsFile builds the settings path. The data and config folders are left unset,
        // so everything lands beside the program.
        d.m_ProgramDir = dir;
        d.AssignVersion();
        d.AssignDefaults();
        d.AssignSettingsFile();
        return d;
    }

    // A missing file reads as an empty vector, so a comparison with expected contents fails
    // instead of throwing.
    static Bytes ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static void WriteFile(const std::string& path, const Bytes& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    std::string Listing() const {
        const Bytes b = ReadFile(m_Dir + "QuillIni.txt");
        return std::string(b.begin(), b.end());
    }
    std::string ListingLine(int number) const {
        const std::string text = Listing();
        std::size_t start = 0;
        for (int i = 1; i < number; ++i)
            start = text.find("\r\n", start) + 2;
        return text.substr(start, text.find("\r\n", start) - start);
    }
    std::string SettingsPath() const { return m_Dir + "Quillmark.ini"; }

    std::string m_Dir;
    CAppData m_Data;
    std::vector<std::string> m_Notices;
};

std::string DefaultListing(const std::string& dir) {
    // The folder must end in a slash: the sample's name is appended to it directly, while the help
    // path is the same folder with that last character cut off.
    return "\r\n"
           "Read only config for Quillmark\r\n"
           "Hex file:" +
           dir + "sample.hex\r\n" + "Browser path:/usr/bin/xdg-open\r\n" +
           "Help path:" + dir.substr(0, dir.size() - 1) + "\r\n" +
           "AutoClear: Yes\r\n"
           "ColorList: Yes\r\n"
           "Checksum: Checksum from imported HEX File\r\n"
           "User NAD: 127\r\n";
}

TEST_F(SettingsFiles, FirstStartUsesDefaultsSilentlyAndWritesOnlyTheListing) {
    // The copy is taken before the load, so the test shows that a missing file changes no setting
    // at all.
    const CAppData defaults = m_Data;
    m_Data.LoadSettings();

    EXPECT_EQ(Settings(m_Data), Settings(defaults));
    EXPECT_TRUE(m_Notices.empty());
    // A load never creates the settings file here; that is left to a save.
    EXPECT_FALSE(fs::exists(SettingsPath()));
    EXPECT_EQ(Listing(), DefaultListing(m_Dir));
    EXPECT_EQ(ListingLine(9), "User NAD: 127");
}

TEST_F(SettingsFiles, DefaultsAreSavedByteForByte) {
    EXPECT_EQ(m_Data.m_CpuLetter, 'x');
    EXPECT_EQ(m_Data.m_VersionText, " Orvel 1.05");
    EXPECT_EQ(m_Data.m_VersionBanner, "Orvel 1.05   Release   2014-04-17");

    m_Data.SaveSettings();

    const std::string helpDir = m_Dir.substr(0, m_Dir.size() - 1);
    // The sixteen items follow one another with no header or padding. Numbers take four bytes
    // except the user NAD, which is the single byte 127, and each string has its length in front,
    // as the 3 before the last item shows.
    const Bytes golden = Cat({Str("/usr/bin/xdg-open"), Str(helpDir), I32(1), I32(1),
                              Str(m_Dir + "sample.hex"), I32(0), I32(1), I32(1), I32(1), I32(0),
                              I32(0), I32(1), I32(2), Bytes{127}, I32(0), Bytes{3, '8', '4', '6'}});
    EXPECT_EQ(ReadFile(SettingsPath()), golden);
    EXPECT_EQ(Listing(), DefaultListing(m_Dir));
    EXPECT_TRUE(m_Notices.empty());
    // The temporary name must be gone once the save has succeeded.
    EXPECT_FALSE(fs::exists(SettingsPath() + ".new"));
}

// A string length and the exact bytes expected in front of a string of that length.
struct PrefixCase {
    std::size_t length;
    Bytes prefix;
};

class StringPrefix : public SettingsFiles, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(StringPrefix, RoundTripsEverySettingBitForBit) {
    const PrefixCase& c = GetParam();
    SetUnusual(m_Data);
    // Bytes from the whole range, non-ASCII included.
    std::string text(c.length, '\0');
    // Because 7 and 256 share no factor, the bytes run through all 256 values before they repeat.
    // The first zero byte comes at index 73 (73 * 7 + 1 = 512), so longer texts also show that a
    // NUL does not end a string.
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>(i * 7 + 1);
    m_Data.m_BrowserPath = text;
    // The same text fills the first and the last item. A wrong length in the first would shift all
    // that follows, and the last one ends the file.
    m_Data.m_ProtectionKey = text;

    m_Data.SaveSettings();
    const Bytes file = ReadFile(SettingsPath());
    // The prefix is copied out by iterator next, so the file must be at least that long.
    ASSERT_GE(file.size(), c.prefix.size());
    EXPECT_EQ(Bytes(file.begin(), file.begin() + static_cast<long>(c.prefix.size())), c.prefix);
    // The 47 is eleven four-byte numbers, the one-byte user NAD and the one-byte prefixes of the
    // help and hex paths. With length 255 the prefix has 3 bytes, so the file has 2 * 258 + 47 + 9
    // + 18 = 590 bytes.
    EXPECT_EQ(file.size(), 2 * (c.prefix.size() + c.length) + 47 + m_Data.m_HelpPath.size() +
                               m_Data.m_HexFile.size());

    CAppData loaded = Fresh(m_Dir);
    loaded.LoadSettings();
    EXPECT_EQ(Settings(loaded), Settings(m_Data));
    EXPECT_TRUE(m_Notices.empty());
}

// The lengths sit on both sides of each change of prefix. Up to 254 one byte is enough; from 255
// an FF and a 16-bit count follow. 65534 and 65535 would read as the markers FF FE FF and FF FF
// FF, so from 65534 on the count has 32 bits: 70000 is 0x11170, stored as 70 11 01 00.
INSTANTIATE_TEST_SUITE_P(
    Lengths, StringPrefix,
    ::testing::Values(PrefixCase{0, {0x00}}, PrefixCase{254, {0xFE}},
                      PrefixCase{255, {0xFF, 0xFF, 0x00}}, PrefixCase{256, {0xFF, 0x00, 0x01}},
                      PrefixCase{65533, {0xFF, 0xFD, 0xFF}},
                      PrefixCase{65534, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
                      PrefixCase{65535, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}},
                      PrefixCase{70000, {0xFF, 0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00}}),
    [](const auto& info) { return "Length" + std::to_string(info.param.length); });

// Item 1 as a hand-made file holds it; the other fifteen items follow with unusual values.
struct ReadCase {
    // The name becomes part of the test's name, so it may hold only letters and digits. The text
    // is compared only when the item decodes.
    const char* name;
    Bytes item1;
    bool decodes;
    std::string text;
};

class HandMadeItem : public SettingsFiles, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(HandMadeItem, DecodesOrStopsTheLoad) {
    const ReadCase& c = GetParam();
    CAppData source;
    SetUnusual(source);
    Bytes tail = quill::config::EncodeSettings(source);
    // The encoded path is shorter than 255 bytes, so its prefix is one byte; with 17 characters,
    // 18 bytes go. What remains starts exactly at item 2.
    tail.erase(tail.begin(), tail.begin() + 1 + static_cast<long>(source.m_BrowserPath.size()));
    WriteFile(SettingsPath(), Cat({c.item1, tail}));

    const CAppData defaults = m_Data;
    m_Data.LoadSettings();
    if (c.decodes) {
        source.m_BrowserPath = c.text;
        // The fifteen items behind must match as well, which holds only if the reader consumed
        // exactly the bytes of item 1.
        EXPECT_EQ(Settings(m_Data), Settings(source));
    } else {
        // An item that cannot be decoded ends the load there. The intact items behind it are not
        // used, since without a valid length their start is unknown.
        EXPECT_EQ(Settings(m_Data), Settings(defaults));
    }
    EXPECT_TRUE(m_Notices.empty());
}

// A reader must also accept a prefix wider than the length needs, such as a 16-bit count of 3. FF
// FE FF marks UTF-16, and the count after it is in units of two bytes: 3D D8 00 DE is the pair
// D83D DE00, U+1F600. The refused 64-bit counts are 0x80000000 and 0x7FFFFFFF, and the UTF-16
// count 0x4000 asks for 32768 bytes the file does not have.
INSTANTIATE_TEST_SUITE_P(
    Prefixes, HandMadeItem,
    ::testing::Values(
        ReadCase{"OneByte", {3, 'a', 'b', 'c'}, true, "abc"},
        ReadCase{"Short16Bit", {0xFF, 3, 0, 'a', 'b', 'c'}, true, "abc"},
        ReadCase{"Short32Bit", {0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 'a', 'b', 'c'}, true, "abc"},
        ReadCase{"Short64Bit",
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'},
                 true,
                 "abc"},
        ReadCase{"Utf16",
                 {0xFF, 0xFE, 0xFF, 3, 'a', 0, 0xE4, 0, 0xAC, 0x20},
                 true,
                 "a\xC3\xA4\xE2\x82\xAC"},
        ReadCase{"Utf16With16BitCount", {0xFF, 0xFE, 0xFF, 0xFF, 2, 0, 'h', 0, 'i', 0}, true, "hi"},
        ReadCase{"Utf16SurrogatePair",
                 {0xFF, 0xFE, 0xFF, 2, 0x3D, 0xD8, 0x00, 0xDE},
                 true,
                 "\xF0\x9F\x98\x80"},
        ReadCase{"Utf16LoneSurrogate", {0xFF, 0xFE, 0xFF, 2, 0x00, 0xDC, 'z', 0}, true, "?z"},
        ReadCase{
            "Utf16EmbeddedNul", {0xFF, 0xFE, 0xFF, 2, 0, 0, 'z', 0}, true, std::string("\0z", 2)},
        ReadCase{"Length64BitTooLarge",
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x80, 0, 0, 0, 0},
                 false,
                 ""},
        ReadCase{"Length64BitBeyondFile",
                 {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0},
                 false,
                 ""},
        ReadCase{"Length32BitBeyondFile", {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF}, false, ""},
        ReadCase{"Length16BitBeyondFile", {0xFF, 0xFD, 0xFF}, false, ""},
        ReadCase{"Utf16CountBeyondFile", {0xFF, 0xFE, 0xFF, 0xFF, 0x00, 0x40}, false, ""},
        ReadCase{"TwoUtf16Markers", {0xFF, 0xFE, 0xFF, 0xFF, 0xFE, 0xFF, 1, 'a', 0}, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// UTF-16 strings of the Windows tool's settings files: each length of UTF-8 sequence at its edges,
// and what has no UTF-8 form (an unpaired surrogate) as '?'.
TEST(Utf16ToLocal, EdgesAndUnpairedSurrogates) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> units;
        std::string utf8;
    };
    // The pairs are the ends of their range, U+10000 and U+10FFFF. With a high surrogate before a
    // pair, only the first unit may turn into '?': if the decoder also consumed the second, the
    // valid pair after it would be lost.
    const Case cases[] = {
        {"one byte", {0x41, 0x7F}, "A\x7F"},
        {"two bytes", {0x80, 0x7FF}, "\xC2\x80\xDF\xBF"},
        {"three bytes", {0x800, 0xFFFF}, "\xE0\xA0\x80\xEF\xBF\xBF"},
        {"first pair", {0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
        {"last pair", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        {"high surrogate at the end", {'a', 0xD800}, "a?"},
        {"low surrogate alone", {0xDC00, 'z'}, "?z"},
        {"pair the wrong way round", {0xDC00, 0xD800}, "??"},
        {"high surrogate before a pair", {0xD800, 0xD83D, 0xDE00}, "?\xF0\x9F\x98\x80"},
        {"zero unit kept", {0, 'z'}, std::string("\0z", 2)},
    };
    for (const Case& c : cases) {
        Bytes le;
        for (const std::uint16_t u : c.units) {
            le.push_back(static_cast<std::uint8_t>(u));
            le.push_back(static_cast<std::uint8_t>(u >> 8));
        }
        // The input is bytes, low byte first, but the length is counted in units, half the number
        // of bytes.
        EXPECT_EQ(quill::config::Utf16ToLocal(le.data(), c.units.size()), c.utf8) << c.name;
    }
}

TEST_F(SettingsFiles, TruncatedFileKeepsTheItemsReadAndDefaultsTheRest) {
    CAppData source;
    SetUnusual(source);
    const Bytes file = quill::config::EncodeSettings(source);
    // End offset of each item in the file, from the layout.
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    // A string counts one prefix byte plus its length, which is right only while the test's
    // strings stay below 255 bytes. The running sum gives 18, 28, 32, 36 and 55 for the first five
    // items.
    for (std::size_t size :
         {1 + source.m_BrowserPath.size(), 1 + source.m_HelpPath.size(), std::size_t{4},
          std::size_t{4}, 1 + source.m_HexFile.size(), std::size_t{4}, std::size_t{4},
          std::size_t{4}, std::size_t{4}, std::size_t{4}, std::size_t{4}, std::size_t{4},
          std::size_t{4}, std::size_t{1}, std::size_t{4}, 1 + source.m_ProtectionKey.size()})
        ends.push_back(at += size);
    // If the list above missed an item or had a wrong size, its last end would not meet the end of
    // the file.
    ASSERT_EQ(ends.back(), file.size());

    // The cuts run from an empty file to one byte short of the whole, so the last item is never
    // complete and keeps its default each time.
    for (std::size_t cut = 0; cut < file.size(); ++cut) {
        SCOPED_TRACE("file cut to " + std::to_string(cut) + " bytes");
        WriteFile(SettingsPath(), Bytes(file.begin(), file.begin() + static_cast<long>(cut)));
        CAppData loaded = Fresh(m_Dir);
        CAppData expected = loaded;
        // Copy into `expected` each item the cut file still holds whole.
        CAppData* from = &source;
        CAppData* to = &expected;
        auto item = [&, n = 0](auto member) mutable {
            // The counter lives in the lambda and moves on with each call, so the calls below must
            // keep the file's order. A cut at 30 keeps the items that end at 18 and 28, while
            // AutoClear, which needs 32, stays at its default.
            if (ends[n++] <= cut)
                to->*member = from->*member;
        };
        item(&CAppData::m_BrowserPath);
        item(&CAppData::m_HelpPath);
        item(&CAppData::m_AutoClear);
        item(&CAppData::m_ColorList);
        item(&CAppData::m_HexFile);
        item(&CAppData::m_MassErase);
        item(&CAppData::m_SpareFlag);
        item(&CAppData::m_Program);
        item(&CAppData::m_Verify);
        item(&CAppData::m_Protect);
        item(&CAppData::m_ProtectionValue);
        item(&CAppData::m_RunCommand);
        item(&CAppData::m_ChecksumMode);
        item(&CAppData::m_UserNad);
        item(&CAppData::m_LastPage);
        item(&CAppData::m_ProtectionKey);

        loaded.LoadSettings();
        // A fatal check, so the first bad cut stops the test instead of repeating the failure for
        // the cuts after it.
        ASSERT_EQ(Settings(loaded), Settings(expected));
    }
    EXPECT_TRUE(m_Notices.empty());
}

TEST_F(SettingsFiles, ExtraBytesAfterTheLastItemAreIgnoredAndDroppedOnSave) {
    CAppData source;
    SetUnusual(source);
    const Bytes file = quill::config::EncodeSettings(source);
    // Six bytes stand where a run section could begin. They open like a string with a 32-bit
    // length but have only three bytes of it, so no tag can be read.
    WriteFile(SettingsPath(), Cat({file, Bytes{0xFF, 0xFF, 0xFF, 1, 2, 3}}));

    m_Data.LoadSettings();
    EXPECT_EQ(Settings(m_Data), Settings(source));
    m_Data.SaveSettings();
    // A save writes the record afresh and does not patch the old file, so the extra bytes vanish.
    EXPECT_EQ(ReadFile(SettingsPath()), file);
}

// Kept apart from Settings() because these four live in a section an older file does not have, and
// the tests expect one group to load where the other does not.
auto RunSettings(const CAppData& d) {
    return std::make_tuple(d.m_StationName, d.m_RecordStore, d.m_ReadSerial, d.m_ExpectTarget);
}

void SetRunSettings(CAppData& d) {
    d.m_StationName = "bench-\xC3\xB6";
    d.m_RecordStore = "/var/lib/quill/station.db";
    d.m_ReadSerial = 1;
    d.m_ExpectTarget = "003A:4D30";
}

// The section as the layout has it, after the sixteen items: the tag, the version, the four.
Bytes RunSectionBytes(std::int32_t version, const Bytes& after = {}) {
    // The tag is stored as an ordinary string, so it takes 15 bytes: the length 14 and its
    // characters. The extra bytes stand for settings that a later version might add.
    return Cat({Str("Quillmark runs"), I32(static_cast<std::uint32_t>(version)),
                Str("bench-\xC3\xB6"), Str("/var/lib/quill/station.db"), I32(1), Str("003A:4D30"),
                after});
}

TEST_F(SettingsFiles, RunSettingsGoInASectionOfTheirOwnAfterTheSixteenItems) {
    SetUnusual(m_Data);
    // Encoded before the run settings are filled in; with none set no section is written, and the
    // file looks just like an older one.
    const Bytes items = quill::config::EncodeSettings(m_Data); // none set: the sixteen alone
    SetRunSettings(m_Data);
    m_Data.SaveSettings();
    EXPECT_EQ(ReadFile(SettingsPath()), Cat({items, RunSectionBytes(1)}));

    CAppData loaded = Fresh(m_Dir);
    loaded.LoadSettings();
    EXPECT_EQ(Settings(loaded), Settings(m_Data));
    EXPECT_EQ(RunSettings(loaded), RunSettings(m_Data));

    // An older file has none: the run settings keep their defaults, the rest reads as ever.
    WriteFile(SettingsPath(), items);
    CAppData older = Fresh(m_Dir);
    older.LoadSettings();
    EXPECT_EQ(Settings(older), Settings(m_Data));
    // A new record gives the expected values, so this holds whatever the defaults are.
    EXPECT_EQ(RunSettings(older), RunSettings(Fresh(m_Dir)));
    EXPECT_TRUE(m_Notices.empty());
}

TEST_F(SettingsFiles, RunSectionIsTakenWholeOrNotAtAll) {
    CAppData source;
    SetUnusual(source);
    const Bytes items = quill::config::EncodeSettings(source);
    const Bytes whole = RunSectionBytes(1);
    using quill::config::RunSection;
    // The version may be higher than the one written today: the four known settings are read and
    // the rest is ignored. The cut at 15 leaves the whole tag but no version, and the cut of 3
    // bytes falls inside the last string.
    const struct {
        const char* name;
        Bytes tail;
        RunSection status;
    } cases[] = {
        {"a later version with more", RunSectionBytes(2, Bytes{7, 7, 7}), RunSection::Read},
        {"version 0 was never written", RunSectionBytes(0), RunSection::Damaged},
        {"cut in its last setting", Bytes(whole.begin(), whole.end() - 3), RunSection::Damaged},
        {"cut after its tag", Bytes(whole.begin(), whole.begin() + 15), RunSection::Damaged},
        {"another tag", Cat({Str("Quillmark other"), I32(1)}), RunSection::Absent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(SettingsPath(), Cat({items, c.tail}));
        CAppData loaded = Fresh(m_Dir);
        // The file is read through ReadSettings directly, since its result tells a damaged section
        // from an absent one, which the settings alone cannot show.
        std::FILE* in = std::fopen(SettingsPath().c_str(), "rb");
        ASSERT_NE(in, nullptr);
        const quill::config::LoadResult result = quill::config::ReadSettings(in, loaded);
        std::fclose(in);
        // Completeness speaks for the sixteen items only, so it holds even when the section behind
        // them is damaged.
        EXPECT_TRUE(result.Complete());
        EXPECT_EQ(result.runs, c.status);
        EXPECT_EQ(Settings(loaded), Settings(source));
        CAppData expected = Fresh(m_Dir);
        if (c.status == RunSection::Read)
            SetRunSettings(expected);
        // For the section cut in its last setting, the first three can still be decoded, yet none
        // of them may reach the record.
        EXPECT_EQ(RunSettings(loaded), RunSettings(expected));
    }
}

TEST_F(SettingsFiles, ChecksumModeSevenFromTheFileIsKeptAndListedBare) {
    SetUnusual(m_Data); // item 13 holds 7
    m_Data.SaveSettings();
    CAppData loaded = Fresh(m_Dir);
    loaded.LoadSettings();
    EXPECT_EQ(loaded.m_ChecksumMode, 7);
    loaded.WriteListing();
    // For a mode outside 0 to 2 the listing has the bare label, without even a space after the
    // colon.
    EXPECT_EQ(ListingLine(8), "Checksum:");
    EXPECT_EQ(ListingLine(9), "User NAD: 255");
}

TEST_F(SettingsFiles, ListingLinesFollowTheSettings) {
    struct Case {
        std::int32_t mode;
        std::int32_t flag;
        const char* line8;
        const char* flagText;
    };
    // Any flag other than zero is listed as Yes, so 2 and -1 are tried as well as 1. The modes -1
    // and 3 lie just outside the three that have a text.
    for (const Case& c : {Case{0, 0, "Checksum: Checksum-Calculation from imported HEX data", "No"},
                          Case{1, 1, "Checksum: Checksum for Code Development", "Yes"},
                          Case{2, 2, "Checksum: Checksum from imported HEX File", "Yes"},
                          Case{-1, -1, "Checksum:", "Yes"}, Case{3, 0, "Checksum:", "No"}}) {
        SCOPED_TRACE(c.mode);
        m_Data.m_ChecksumMode = c.mode;
        m_Data.m_AutoClear = c.flag;
        m_Data.m_ColorList = c.flag;
        m_Data.WriteListing();
        EXPECT_EQ(ListingLine(8), c.line8);
        EXPECT_EQ(ListingLine(6), std::string("AutoClear: ") + c.flagText);
        EXPECT_EQ(ListingLine(7), std::string("ColorList: ") + c.flagText);
    }
    m_Data.m_UserNad = 0;
    m_Data.WriteListing();
    EXPECT_EQ(ListingLine(9), "User NAD: 0");
    // The listing's handle must be closed and cleared after each write.
    EXPECT_EQ(m_Data.m_ListFile, nullptr);
}

TEST_F(SettingsFiles, UnwritableFolderReportsBothFilesAndKeepsTheValues) {
    m_Data.m_ProgramDir = m_Dir + "missing/";
    // The settings path was built for the old folder, so it has to be built again after the
    // change.
    m_Data.AssignSettingsFile();
    SetUnusual(m_Data);
    const CAppData before = m_Data;

    m_Data.SaveSettings();
    // The failed settings file does not stop the save: the listing is still tried, and the notices
    // come in that order.
    EXPECT_EQ(m_Notices, (std::vector<std::string>{"File error", "QuillIni.txt open"}));
    EXPECT_EQ(Settings(m_Data), Settings(before));

    // At start the same folder gives the defaults and only the listing complaint.
    m_Notices.clear();
    m_Data.LoadSettings();
    // A missing settings file counts as a first start and gives no notice, so only the listing
    // that cannot be written is reported.
    EXPECT_EQ(m_Notices, (std::vector<std::string>{"QuillIni.txt open"}));
}

TEST_F(SettingsFiles, SaveThatFailsMidwayLeavesThePreviousFileIntact) {
    m_Data.SaveSettings();
    const Bytes previous = ReadFile(SettingsPath());
    SetUnusual(m_Data);
    // With this path alone the new contents pass the 64-byte limit, so the write fails partway and
    // not at the open.
    m_Data.m_HexFile = std::string(200, 'h'); // more than the file size limit below

    // A full disk in miniature: no file may grow beyond 64 bytes.
    if (!quill::base::LimitFileSize(64)) {
        GTEST_SKIP() << "no file size limit here";
    }
    m_Data.SaveSettings();
    // The limit is lifted before the checks, since a fatal one would leave the test early and keep
    // the limit on for the tests that follow.
    quill::base::EndFileSizeLimit();

    ASSERT_FALSE(m_Notices.empty());
    // Only the first notice is fixed: the listing is also longer than 64 bytes, so it may add a
    // complaint of its own.
    EXPECT_EQ(m_Notices.front(), "File error");
    EXPECT_EQ(ReadFile(SettingsPath()), previous);
    EXPECT_FALSE(fs::exists(SettingsPath() + ".new"));
    EXPECT_EQ(m_Data.m_HexFile, std::string(200, 'h'));
}

TEST_F(SettingsFiles, SaveKeepsTheFilePermissionsAndRefusesAReadOnlyFile) {
    m_Data.SaveSettings();
    fs::permissions(SettingsPath(),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    m_Data.m_UserNad = 1;
    m_Data.SaveSettings();
    // A save that puts a new file in place must carry the old one's mode over, or the group's read
    // permission would change with the umask.
    EXPECT_EQ(fs::status(SettingsPath()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_TRUE(m_Notices.empty());

    if (WritesReadOnlyFiles(m_Dir)) {
        // With the variable set, the run is meant to lack the capability, so a skip there would
        // hide that the check below never ran.
        ASSERT_EQ(std::getenv("QUILL_READ_ONLY_RUN"), nullptr) << "the read-only run cannot skip";
        GTEST_SKIP() << "this process writes read-only files (root)";
    }
    const Bytes before = ReadFile(SettingsPath());
    fs::permissions(SettingsPath(), fs::perms::owner_read);
    m_Data.m_UserNad = 2;
    m_Data.SaveSettings();
    // The folder itself is still writable, and on POSIX that is enough to replace a file in it, so
    // the save has to look at the file's own permissions to refuse. The listing raises no notice.
    EXPECT_EQ(m_Notices, std::vector<std::string>{"File error"});
    EXPECT_EQ(ReadFile(SettingsPath()), before);
}

// A settings file that is a link (a shared file) gets its target saved and stays a link; a
// listing that is a link is replaced by a file, and what it pointed to is never written.
TEST_F(SettingsFiles, LinksAreNeverWrittenThroughBlindly) {
    const std::string shared = m_Dir + "shared.ini";
    const std::string victim = m_Dir + "victim.txt";
    WriteFile(victim, Bytes{'k', 'e', 'e', 'p'});
    // The link is made before its target exists, which symlinks allow; the empty target is written
    // just below.
    fs::create_symlink(shared, SettingsPath());
    fs::create_symlink(victim, m_Dir + "QuillIni.txt");
    WriteFile(shared, Bytes{});
    m_Data.m_UserNad = 9;
    m_Data.SaveSettings();
    EXPECT_TRUE(m_Notices.empty()) << m_Notices.front();

    EXPECT_TRUE(fs::is_symlink(SettingsPath()));
    CAppData loaded = Fresh(m_Dir);
    // The target is loaded by its own name, so the check does not depend on how the link is
    // followed.
    loaded.m_SettingsFile = shared;
    loaded.LoadSettings();
    EXPECT_EQ(loaded.m_UserNad, 9) << "the link's target holds the saved settings";

    EXPECT_FALSE(fs::is_symlink(m_Dir + "QuillIni.txt"));
    EXPECT_EQ(ListingLine(9), "User NAD: 9");
    // The bytes are compared because replacing the link and writing through it would both give a
    // correct listing.
    EXPECT_EQ(ReadFile(victim), (Bytes{'k', 'e', 'e', 'p'}));
}

// A FIFO in place of a file would block the start for ever: it is refused with a notice that
// names it, and saving does not replace it.
TEST_F(SettingsFiles, FifoInPlaceOfTheSettingsFileIsRefusedAtOnce) {
    if (!quill::base::MakeFifo(SettingsPath())) {
        // The only failure accepted is a platform without FIFOs; any other error fails the test
        // instead of skipping it.
        ASSERT_EQ(errno, ENOSYS);
        GTEST_SKIP() << "no FIFOs here";
    }
    m_Data.LoadSettings();
    ASSERT_EQ(m_Notices.size(), 1u);
    EXPECT_EQ(m_Notices[0], SettingsPath() + ": not a regular file");
    // The load was refused, so the default is still there.
    EXPECT_EQ(m_Data.m_UserNad, 127);
    m_Notices.clear();
    m_Data.SaveSettings();
    EXPECT_EQ(m_Notices, std::vector<std::string>{"File error"});
    // Replacing the FIFO with a regular file would also have avoided the block, so its type is
    // checked after the save.
    EXPECT_TRUE(fs::is_fifo(SettingsPath()));

    // A FIFO listing is left alone with the listing's notice; nothing waits for a reader.
    fs::remove(m_Dir + "QuillIni.txt");
    // The load and save above wrote a regular listing, and a FIFO can only be made under a name
    // that is free.
    ASSERT_TRUE(quill::base::MakeFifo(m_Dir + "QuillIni.txt"));
    m_Notices.clear();
    m_Data.WriteListing();
    EXPECT_EQ(m_Notices, std::vector<std::string>{"QuillIni.txt open"});
    EXPECT_TRUE(fs::is_fifo(m_Dir + "QuillIni.txt"));
}

TEST_F(SettingsFiles, EmptyProgramFolderUsesTheCurrentFolder) {
    const fs::path previous = fs::current_path();
    fs::current_path(m_Dir);
    // With an empty folder the file names are relative, so where they end up depends on the
    // current folder at the time of the save.
    CAppData d = Fresh("");
    EXPECT_EQ(d.m_SettingsFile, "Quillmark.ini");
    EXPECT_EQ(d.m_HexFile, "sample.hex");
    d.SaveSettings();
    // The current folder belongs to the whole process, so it is restored before the checks, and
    // before TearDown removes the folder it points to.
    fs::current_path(previous);
    EXPECT_TRUE(fs::exists(m_Dir + "Quillmark.ini"));
    EXPECT_TRUE(fs::exists(m_Dir + "QuillIni.txt"));
    EXPECT_TRUE(m_Notices.empty());
}

TEST(ProgramDir, IsThePathUpToItsLastSlash) {
    using quill::config::ProgramDirOf;
    // The slash stays in the result, so file names can be appended directly. A bare name gives an
    // empty string, which means the current folder, as the test above shows.
    EXPECT_EQ(ProgramDirOf("/opt/quill/bin/Quillmark"), "/opt/quill/bin/");
    EXPECT_EQ(ProgramDirOf("/Quillmark"), "/");
    EXPECT_EQ(ProgramDirOf("Quillmark"), "");
    EXPECT_EQ(ProgramDirOf(""), "");

    CAppData d;
    d.AssignProgramDir();
    // The folder is that of the running program, so this holds only while the test binary is
    // called quill_config_tests.
    EXPECT_TRUE(fs::is_regular_file(d.m_ProgramDir + "quill_config_tests")) << d.m_ProgramDir;
}

TEST(PendingCopy, CarriesEveryEditableSettingButNotTheHexFileOrSpareFlag) {
    CAppData d;
    SetUnusual(d);
    d.FillPending();
    // The snapshot is taken while the live settings are still the unusual ones, the same values
    // the pending copy now holds.
    CAppData expected = d;
    d.AssignDefaults(); // every live setting differs from the pending copy now
    d.TakeOverPending();
    // These two are expected to keep what AssignDefaults gave them, so the snapshot takes their
    // current values. A takeover that carried them would show in the live record.
    expected.m_HexFile = d.m_HexFile;
    expected.m_SpareFlag = d.m_SpareFlag;
    EXPECT_EQ(Settings(d), Settings(expected));
    // Checked against a constant too: the default is 1, and a flag carried over would be
    // 0x12345678.
    EXPECT_EQ(d.m_SpareFlag, 1);
}

} // namespace
