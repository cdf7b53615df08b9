// A recipe is read whole and refused with the line that is wrong; the patches' bytes are those
// of their format.
#include "runs/Recipe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace quill::runs {
namespace {

namespace fs = std::filesystem;

// The lower-case form of the hash that Head() writes in capitals; comparing the two shows that the
// reader changes the case.
const std::string kHash(64, 'a');

// Each test writes its recipe into a directory named after the process, so test processes running
// side by side do not overwrite each other's files.
class RecipeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quill_recipe_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The file name is the same on each call, so a new recipe replaces the last one and must be
    // read before the next is written.
    std::string Write(const std::string& text) const {
        const std::string path = (dir_ / "line.toml").string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    fs::path dir_;
};

std::string Head() {
    return "name = \"K30 application 2.3\"\n"
           "[firmware]\n"
           "file = \"app.hex\"\n"
           "sha256 = \"" +
           std::string(64, 'A') + "\"\n";
}

// The base follows Head() directly because it is a key of [firmware]. The first patch leaves out
// start, which is for counters only, while the second sets it.
TEST_F(RecipeTest, ReadsEveryKey) {
    const std::string path = Write(Head() + "base = 0x800\n"
                                            "[target]\nexpect = \"003A:4D30\"\nread_serial = true\n"
                                            "[download]\nchecksum = \"dev\"\nattempts = 2\n"
                                            "reset = true\n"
                                            "[[patch]]\naddress = 0x1FF00\nlength = 16\n"
                                            "value = \"unit\"\nformat = \"ascii\"\n"
                                            "[[patch]]\naddress = 0x1FF10\nlength = 4\n"
                                            "value = \"counter\"\nformat = \"be32\"\n"
                                            "start = 1000\n");
    Recipe r;
    std::string error;
    ASSERT_TRUE(ReadRecipe(path, &r, &error)) << error;
    EXPECT_EQ(r.name, "K30 application 2.3");
    EXPECT_EQ(r.firmware, (dir_ / "app.hex").string()) << "beside the recipe";
    EXPECT_EQ(r.firmwareSha256, kHash) << "lower case, as the records hold it";
    EXPECT_EQ(r.base, 0x800u);
    EXPECT_EQ(r.expectTarget, "003A:4D30");
    EXPECT_TRUE(r.readSerial);
    EXPECT_EQ(r.checksum, 1);
    EXPECT_EQ(r.attempts, 2);
    EXPECT_TRUE(r.reset);
    // Stops the test here if a patch is missing, as the checks below index the second one.
    ASSERT_EQ(r.patches.size(), 2u);
    EXPECT_EQ(r.patches[1].address, 0x1FF10u);
    EXPECT_EQ(r.patches[1].value, PatchValue::Counter);
    EXPECT_EQ(r.patches[1].format, PatchFormat::Be32);
    EXPECT_EQ(r.patches[1].start, 1000u);
    EXPECT_EQ(r.patches[1].line, 18);
    EXPECT_EQ(r.sha256.size(), 64u);
}

// The patch cases sit at the edges. Nine bytes from 0x7F0 end at 0x7F8, the first byte of the
// reserved word. Four bytes from 0x1FFFE would end at 0x20001, past the last flash address
// 0x1FFFF. Two bytes of bcd hold four digits, so a start of 10000 is one digit too long.
TEST_F(RecipeTest, RefusesWithTheLine) {
    const auto patch = [](const std::string& body) { return "[[patch]]\n" + body; };
    const struct {
        const char* name;
        std::string text;
        // May be only the beginning of the message, as for the TOML syntax error, where the
        // parser's own words follow the line number.
        const char* why; // with ", line N: "
    } cases[] = {
        {"unknown key", Head() + "bse = 0\n", "line 5: unknown key 'bse' in [firmware]"},
        {"unknown top key", "nam = \"x\"\n" + Head(), "line 1: unknown key 'nam'"},
        {"no hash", "name = \"x\"\n[firmware]\nfile = \"app.hex\"\n",
         "line 2: [firmware] sha256 is missing"},
        {"a short hash", "name = \"x\"\n[firmware]\nfile = \"a.hex\"\nsha256 = \"abc\"\n",
         "line 4: [firmware] sha256 takes 64 hexadecimal digits"},
        {"an absolute file",
         "name = \"x\"\n[firmware]\nfile = \"/etc/app.hex\"\nsha256 = \"" + kHash + "\"\n",
         "line 3: [firmware] file names a file beside the recipe"},
        {"a file above it",
         "name = \"x\"\n[firmware]\nfile = \"fw/../../app.hex\"\nsha256 = \"" + kHash + "\"\n",
         "line 3: [firmware] file names a file beside the recipe"},
        {"a bad checksum", Head() + "[download]\nchecksum = \"crc\"\n",
         "line 6: [download] checksum takes calc, dev or file, not 'crc'"},
        {"too many attempts", Head() + "[download]\nattempts = 101\n",
         "line 6: [download] attempts takes a whole number from 1"},
        {"a bad target", Head() + "[target]\nexpect = \"3A-4D\"\n",
         "line 6: [target] the expected"},
        {"the reserved word",
         Head() + patch("address = 0x7F0\nlength = 9\nvalue = \"unit\"\nformat = \"ascii\"\n"),
         "line 5: the patch at 0x7F0 covers the reserved word"},
        {"the checksum word",
         Head() + patch("address = 0x7FC\nlength = 4\nvalue = \"time\"\nformat = \"le32\"\n"),
         "line 5: the patch at 0x7FC covers"},
        {"overlapping patches",
         Head() + patch("address = 0x1000\nlength = 8\nvalue = \"unit\"\nformat = \"ascii\"\n") +
             patch("address = 0x1004\nlength = 4\nvalue = \"time\"\nformat = \"le32\"\n"),
         "line 10: the patch overlaps the one of line 5"},
        {"past the flash",
         Head() + patch("address = 0x1FFFE\nlength = 4\nvalue = \"time\"\nformat = \"le32\"\n"),
         "line 5: the patch at 0x1FFFE reaches past the 128 KiB flash"},
        {"a start too large for its length",
         Head() + patch("address = 0x1000\nlength = 2\nvalue = \"counter\"\nformat = \"bcd\"\n"
                        "start = 10000\n"),
         "line 5: the counter's start 10000 does not fit 2 bytes of bcd"},
        {"a time too long for ASCII",
         Head() + patch("address = 0x1000\nlength = 8\nvalue = \"time\"\nformat = \"ascii\"\n"),
         "line 5: the time (10 digits) does not fit 8 bytes of ascii"},
        {"a 32-bit word of 2 bytes",
         Head() + patch("address = 0x1000\nlength = 2\nvalue = \"counter\"\nformat = \"le32\"\n"),
         "line 5: a le32 patch is 4 bytes long, not 2"},
        {"start without a counter",
         Head() + patch("address = 0x1000\nlength = 4\nvalue = \"time\"\nformat = \"le32\"\n"
                        "start = 1\n"),
         "line 10: [[patch]] start is for value = \"counter\" only"},
        {"an unknown value",
         Head() + patch("address = 0x1000\nlength = 4\nvalue = \"date\"\nformat = \"le32\"\n"),
         "line 8: [[patch]] value takes unit, counter or time, not 'date'"},
        {"not TOML", Head() + "[download\n", "line 5: "},
    };
    for (const auto& c : cases) {
        Recipe r;
        std::string error;
        EXPECT_FALSE(ReadRecipe(Write(c.text), &r, &error)) << c.name;
        // The message is searched and not compared whole, because other text comes before the line
        // number. The comma put in front ties the match to the place where the line is named.
        EXPECT_NE(error.find(std::string(", ") + c.why), std::string::npos)
            << c.name << ": " << error;
    }
}

TEST_F(RecipeTest, ALargeFileIsNoRecipe) {
    Recipe r;
    std::string error;
    // The filling is one long TOML comment after a valid head, so size is the only ground for
    // refusal. The head's own length takes the file over the limit.
    EXPECT_FALSE(ReadRecipe(Write(Head() + std::string(kMaxRecipeBytes, '#')), &r, &error));
    EXPECT_NE(error.find("larger than 64 KiB"), std::string::npos) << error;
    // A missing file is refused for a different reason, and the same error string is reused, so
    // the check below also shows that the earlier message was replaced.
    EXPECT_FALSE(ReadRecipe((dir_ / "none.toml").string(), &r, &error));
    EXPECT_NE(error.find("cannot read the recipe"), std::string::npos) << error;
}

// The value 1000 is 0x3E8, so le32 gives E8 03 00 00 and be32 gives 00 00 03 E8. Bcd packs two
// digits to a byte and fills with zeros on the left: 1234 in 3 bytes is 00 12 34. Ascii fills with
// zero bytes on the right. The refused values are too long, one above the 32-bit range, or not a
// number.
TEST(PatchBytesTest, EachFormat) {
    const struct {
        PatchFormat format;
        uint32_t length;
        std::string value;
        // Bytes with zeros in them are built with an explicit length, since a plain literal would
        // end at its first zero byte.
        std::string bytes; // empty: refused
    } cases[] = {
        {PatchFormat::Ascii, 6, "SN12", std::string("SN12\0\0", 6)},
        {PatchFormat::Ascii, 4, "SN12", "SN12"},
        {PatchFormat::Ascii, 3, "SN12", ""},
        {PatchFormat::Le32, 4, "1000", std::string("\xE8\x03\0\0", 4)},
        {PatchFormat::Be32, 4, "1000", std::string("\0\0\x03\xE8", 4)},
        {PatchFormat::Be32, 4, "4294967296", ""},
        {PatchFormat::Bcd, 3, "1234", std::string("\x00\x12\x34", 3)},
        {PatchFormat::Bcd, 5, "1767225600", std::string("\x17\x67\x22\x56\x00", 5)},
        {PatchFormat::Bcd, 2, "12345", ""},
        {PatchFormat::Le32, 4, "12a", ""},
    };
    for (const auto& c : cases) {
        PatchPlace place;
        // Text goes with a unit's serial and the number formats with a counter, so each format is
        // tried with a kind of value that suits it.
        place.value = c.format == PatchFormat::Ascii ? PatchValue::Unit : PatchValue::Counter;
        place.format = c.format;
        place.length = c.length;
        std::string bytes, error;
        const bool ok = PatchBytes(place, c.value, &bytes, &error);
        EXPECT_EQ(ok, !c.bytes.empty()) << c.value << ": " << error;
        // The bytes are compared only when the value was accepted; for a refused one the expected
        // string is empty merely as a mark.
        if (ok) {
            EXPECT_EQ(bytes, c.bytes) << c.value;
        }
    }
}

} // namespace
} // namespace quill::runs
