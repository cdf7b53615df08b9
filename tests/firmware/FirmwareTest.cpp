// The firmware readers: ELF files from cross toolchains and objcopy's Intel HEX, S-record and
// binary of each give one image; every reader refuses damaged files whole; and the Intel HEX the
// writer makes is imported and flashed by the library as the toolchain's own HEX file is.
#include "FlashFixture.h"

#include "base/Files.h"
#include "base/TempFile.h"
#include "hex/Firmware.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>

namespace orvel::test {
namespace {

using hex::Firmware;
using hex::Format;
using hex::Refusal;

// A file that can't be opened is reported but doesn't end the test: the helper returns a value, so
// it can use only EXPECT, and the caller goes on with an empty vector.
std::vector<uint8_t> Fixture(const std::string& name) {
    std::ifstream in(std::string(QUILL_FIRMWARE_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> Text(const std::string& text) {
    return {text.begin(), text.end()};
}

// The reader's verdict comes back inside the object, not as a return value, so callers check
// `refusal` before they rely on the image. The format is picked from the bytes alone; no file name
// is passed.
std::unique_ptr<Firmware> Read(const std::vector<uint8_t>& bytes) {
    auto fw = std::make_unique<Firmware>();
    hex::ReadFirmware(bytes.data(), bytes.size(), *fw);
    return fw;
}

// A raw binary carries no addresses, so the caller supplies the one for its first byte. Its format
// is never detected: this calls the binary reader directly, where Read() leaves the choice to
// ReadFirmware.
std::unique_ptr<Firmware> ReadAsBinary(const std::vector<uint8_t>& bytes, uint32_t base) {
    auto fw = std::make_unique<Firmware>();
    hex::ReadBinary(bytes.data(), bytes.size(), base, *fw);
    return fw;
}

// ---------------------------------------------------------------------------------------------
// Toolchain files

struct Toolchain {
    const char* name;
    uint32_t base;                                       // of the binary: the first load address
    uint64_t entry;                                      // the start address
    std::vector<std::pair<uint32_t, uint64_t>> segments; // load and run address of each taken
    uint32_t dataAt;                                     // where the initialised data is stored
    std::vector<uint8_t> dataStart;                      // its first bytes
};

TEST(FirmwareFormats, ElfHexSRecordAndBinaryFromOneToolchainGiveOneImage) {
    const std::vector<uint8_t> avrData = {'Q', 'u', 'i', 'l', 'l'};
    const std::vector<uint8_t> bigData = {0xCA, 0xFE, 0xF0, 0x0D, 'i', 'n'};
    const std::vector<uint8_t> littleData = {0x0D, 0xF0, 0xFE, 0xCA, 'i', 'n'};
    // The third segment is stored at 0x121C but runs at 0x20000000. A reader that placed bytes by
    // run address would put it far outside the 128 KiB image, so these rows show that the load
    // address is the one used.
    const std::vector<std::pair<uint32_t, uint64_t>> table = {
        {0, 0}, {0x800, 0x800}, {0x121C, 0x20000000}};
    const Toolchain cases[] = {
        {"blink", 0x800, 0x800, {{0x800, 0x800}, {0x138E, 0x800100}}, 0x138E, avrData},
        {"blink-boot",
         0x1E000,
         0x1E000,
         {{0x1E000, 0x1E000}, {0x1EB8E, 0x800100}},
         0x1EB8E,
         avrData},
        {"table-32be", 0, 0x800, table, 0x121C, bigData},
        {"table-64be", 0, 0x800, table, 0x121C, bigData},
        {"table-64le", 0, 0x800, table, 0x121C, littleData},
        // The headers at the start of its code segment are in no section: not flashed.
        {"table-headers", 0x8B0, 0x8F0, {{0x8B0, 0x8B0}, {0x130C, 0x20000000}}, 0x130C, littleData},
    };
    for (const Toolchain& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const auto elf = Read(Fixture(name + ".elf"));
        const auto ihex = Read(Fixture(name + ".hex"));
        const auto srec = Read(Fixture(name + ".srec"));
        // The base shifts the whole file: for blink it is 0x800, so the data expected at 0x138E is
        // byte 0xB8E of the .bin. For blink-boot the same offset lands at 0x1EB8E.
        const auto bin = ReadAsBinary(Fixture(name + ".bin"), c.base);
        EXPECT_EQ(elf->format, Format::Elf);
        EXPECT_EQ(ihex->format, Format::IntelHex);
        EXPECT_EQ(srec->format, Format::SRecord);
        EXPECT_EQ(bin->format, Format::Binary);

        // ASSERT here, and on the segment count below, because the rest of the loop body depends
        // on them: the comparison indexes `c.segments` by the ELF's own count and would run past
        // the vector if the two differed.
        ASSERT_EQ(elf->refusal, Refusal::None) << hex::RefusalNotice(*elf);
        EXPECT_TRUE(elf->hasEntry);
        EXPECT_EQ(elf->entry, c.entry);
        ASSERT_EQ(elf->segmentCount, c.segments.size());
        for (uint32_t s = 0; s < elf->segmentCount; ++s) {
            EXPECT_EQ(elf->segments[s].loadAddress, c.segments[s].first);
            EXPECT_EQ(elf->segments[s].runAddress, c.segments[s].second);
        }
        // The data whose run address is in RAM is stored right after the code.
        EXPECT_TRUE(
            std::equal(c.dataStart.begin(), c.dataStart.end(), elf->image.begin() + c.dataAt));
        EXPECT_TRUE(elf->Present(c.dataAt + 1));
        // `highestAddress` is inclusive, so the byte one above it must be absent.
        EXPECT_FALSE(elf->Present(elf->figures.highestAddress + 1));

        // objcopy fills the gaps of a binary with 0xFF, so it gives those bytes too.
        ASSERT_EQ(bin->refusal, Refusal::None) << hex::RefusalNotice(*bin);
        // For the binary only the image, the pages and the highest address are compared. Its
        // `present` map and `importedBytes` are left out because filler bytes count as given
        // there, and both would differ wherever a gap was filled.
        EXPECT_TRUE(bin->image == elf->image);
        EXPECT_EQ(bin->figures.pages, elf->figures.pages);
        EXPECT_EQ(bin->figures.highestAddress, elf->figures.highestAddress);
        // HEX and S-record files keep their gaps, so here the map of present bytes and the byte
        // count must match the ELF's as well, not just the image contents.
        for (const Firmware* other : {ihex.get(), srec.get()}) {
            SCOPED_TRACE(std::string(hex::FormatName(other->format)));
            ASSERT_EQ(other->refusal, Refusal::None) << hex::RefusalNotice(*other);
            EXPECT_TRUE(other->image == elf->image);
            EXPECT_TRUE(other->present == elf->present);
            EXPECT_EQ(other->figures.pages, elf->figures.pages);
            EXPECT_EQ(other->figures.importedBytes, elf->figures.importedBytes);
            EXPECT_EQ(other->figures.highestAddress, elf->figures.highestAddress);
        }
        EXPECT_TRUE(srec->hasEntry);
        EXPECT_EQ(srec->entry, elf->entry);
    }
}

// ---------------------------------------------------------------------------------------------
// S-records

// One S-record with its checksum; `checksumError` adds to the checksum byte.
std::string SRec(int type, uint32_t address, const std::vector<uint8_t>& data,
                 int checksumError = 0) {
    static const char* kDigits = "0123456789ABCDEF";
    // The digit at index `type` is the number of address bytes: S1 has 2, S2 has 3, S3 has 4, and
    // the end records S7, S8 and S9 have 4, 3 and 2. The type must be 0 to 9, as the string has
    // ten digits.
    const unsigned addressBytes = std::string("2234023432")[type] - '0';
    std::vector<uint8_t> fields;
    // Address bytes go out most significant first: `k` runs from addressBytes - 1 down to 0, so
    // 0x1F000 in an S2 record becomes 01 F0 00. Bits above the field's width are dropped.
    for (unsigned k = addressBytes; k-- > 0;)
        fields.push_back(static_cast<uint8_t>(address >> (8 * k)));
    fields.insert(fields.end(), data.begin(), data.end());
    // The count covers address, data and the checksum byte itself, hence the + 1. An S1 record
    // with 16 data bytes has 2 + 16 + 1 = 19, written as 13. It is one byte wide, so address and
    // data together may take at most 254 bytes.
    const auto count = static_cast<uint8_t>(fields.size() + 1);
    unsigned sum = count;
    std::string out = "S" + std::to_string(type);
    auto put = [&](uint8_t b) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    };
    put(count);
    for (uint8_t b : fields) {
        put(b);
        sum += b;
    }
    // The checksum is the ones' complement of the low byte of the sum of count, address and data.
    // For the S9 record with address 0 the sum is 3, so the byte is FC and the line reads
    // S9030000FC. A nonzero `checksumError` moves only this byte, leaving the record well formed
    // otherwise.
    put(static_cast<uint8_t>(~sum + checksumError));
    return out + "\n";
}

const std::string kHeader = SRec(0, 0, {'f', 'w'});
const std::string kEnd = SRec(9, 0, {});

struct RefusalCase {
    const char* name;
    std::vector<uint8_t> file;
    Refusal refusal;
    // An empty string is found in any detail, so cases that give "" check only the refusal.
    std::string detail; // part of the detail line
};

void ExpectRefusals(const std::vector<RefusalCase>& cases,
                    void (*read)(const uint8_t*, size_t, Firmware&)) {
    // One Firmware serves all the cases in turn, so each read has to replace the refusal and
    // detail left by the case before it.
    auto fw = std::make_unique<Firmware>();
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        read(c.file.data(), c.file.size(), *fw);
        EXPECT_EQ(fw->refusal, c.refusal) << hex::RefusalNotice(*fw);
        EXPECT_NE(fw->detail.find(c.detail), std::string::npos) << fw->detail;
        if (c.refusal != Refusal::None) {
            const std::string notice = hex::RefusalNotice(*fw);
            // The first line of a notice is the fixed text for the refusal, and anything more
            // specific follows after a line break. With no line break, find() returns npos and the
            // whole notice is compared.
            EXPECT_EQ(notice.substr(0, notice.find('\n')), hex::RefusalText(c.refusal));
        }
    }
}

TEST(SRecordReader, RefusesDamagedFilesWhole) {
    // The two records adjoin, covering 0x100-0x10F and 0x110-0x11F, so the cases built on them
    // also show that touching records are no overlap.
    const std::string two = SRec(1, 0x100, Bytes(16)) + SRec(1, 0x110, Bytes(16));
    // For S5 and S6 the address field holds the number of data records, so SRec(5, 2, {}) states
    // that two came before it.
    const std::string good = kHeader + two + SRec(5, 2, {}) + kEnd;
    std::string cut = kHeader + two;
    cut.resize(cut.size() - 5);
    // Each damaged file is meant to have one reason for refusal. S4030000FC and S10200FD carry
    // correct checksums, so only the type and the count can refuse them. The limits are tried at
    // their edges: nine bytes from 0x1FFF8 end at 0x20000, one past the last flash address, and 32
    // bytes from 0xFFFFFFF0 end at 0x10000000F, which no longer fits in 32 bits. In the overlap
    // case the bytes at 0x10F and 0x110 are both given twice, and the lower address is reported.
    const std::vector<RefusalCase> cases = {
        {"good, count right", Text(good), Refusal::None, ""},
        {"S6 count right, S2 and S3 data, S8 end",
         Text(SRec(2, 0x1F000, Bytes(4)) + SRec(3, 0x100, Bytes(4)) + SRec(6, 2, {}) +
              SRec(8, 0x1F000, {})),
         Refusal::None, ""},
        {"nothing after the end is read", Text(good + "garbage\nS1zz\n"), Refusal::None, ""},
        {"bad checksum", Text(kHeader + SRec(1, 0x100, Bytes(16), 1) + kEnd),
         Refusal::ChecksumFailure, "line 2"},
        {"bad checksum in the header", Text(SRec(0, 0, {'f'}, 3) + two + kEnd),
         Refusal::ChecksumFailure, "line 1"},
        {"record cut off by the end of the file", Text(cut), Refusal::ChecksumFailure,
         "line 3: record cut off"},
        {"truncated header", Text("S00"), Refusal::ChecksumFailure, "line 1: record cut off"},
        {"wrong count", Text(kHeader + two + SRec(5, 3, {}) + kEnd), Refusal::SRecordCount,
         "line 4: S5 counts 3 data records, 2 come before it"},
        {"count before the last data record",
         Text(kHeader + SRec(1, 0, {1}) + SRec(5, 2, {}) + SRec(1, 4, {1}) + kEnd),
         Refusal::SRecordCount, "line 3"},
        {"missing terminator", Text(kHeader + two), Refusal::NoTermination, "2 data records"},
        {"0-byte file", {}, Refusal::EmptyFile, ""},
        {"overlapping records", Text(two + SRec(1, 0x10F, {1, 2}) + kEnd), Refusal::Overlap,
         "line 3: 0x0010F"},
        {"address beyond 128 KiB", Text(SRec(2, 0x20000, {1}) + kEnd), Refusal::BeyondFlash,
         "line 1: 0x00020000"},
        {"record running past 128 KiB", Text(SRec(2, 0x1FFF8, Bytes(9)) + kEnd),
         Refusal::BeyondFlash, "0x0001FFF8-0x00020000"},
        {"32-bit address at the top", Text(SRec(3, 0xFFFFFFF0, Bytes(32)) + kEnd),
         Refusal::BeyondFlash, "0xFFFFFFF0-0x10000000F"},
        {"unknown type S4", Text(SRec(1, 0, {1}) + "S4030000FC\n" + kEnd),
         Refusal::SRecordMalformed, "line 2: unknown record type S4"},
        {"not an S-record", Text(SRec(1, 0, {1}) + ":00000001FF\n" + kEnd),
         Refusal::SRecordMalformed, "line 2: not an S-record"},
        {"non-hex character", Text("S1040000G0FB\n" + kEnd), Refusal::SRecordMalformed,
         "non-hex character"},
        {"characters after the checksum", Text("S1040000017A00\n" + kEnd),
         Refusal::SRecordMalformed, "2 characters after the checksum"},
        {"count too small for the address", Text("S10200FD\n" + kEnd), Refusal::SRecordMalformed,
         "count 2 too small"},
        {"data at the reserved word", Text(SRec(1, 0x7F8, {0}) + kEnd), Refusal::ReservedWord, ""},
    };
    ExpectRefusals(cases, hex::ReadSRecord);
}

// ---------------------------------------------------------------------------------------------
// ELF

struct Seg {
    // BuildElf stores this as the physical address, the one the reader flashes to; the run address
    // is derived from it.
    uint64_t load;
    uint32_t size;
    uint32_t type = 1;  // PT_LOAD
    // With size 16 and claim 1 the program header states 17 bytes while 16 are written, so a last
    // segment built this way reaches past the end of the file.
    uint64_t claim = 0; // bytes claimed beyond those in the file
    // With size 16 and lost 1 the header states 16 bytes in the file but 15 in memory, which no
    // valid segment has.
    uint32_t lost = 0;  // bytes of memory fewer than in the file
};

// An allocated section with bytes: `size` bytes, `from` bytes into segment `segment`'s.
struct Sec {
    uint32_t segment;
    // An offset counted from the segment's first byte in the file, not an address; BuildElf adds
    // the segment's own file offset.
    uint32_t from;
    uint32_t size;
};

// A minimal ELF executable: header, program headers, each segment's bytes, then a section header
// table if sections are given, its count in the header or, as for very many, in section 0.
std::vector<uint8_t> BuildElf(bool wide, bool big, const std::vector<Seg>& segs,
                              const std::vector<Sec>& secs = {}, bool countInSection0 = false) {
    const uint32_t eh = wide ? 64 : 52;
    const uint32_t ph = wide ? 56 : 32;
    // Width of the fields that grow with the class: addresses, offsets and sizes. Fields that are
    // 2 or 4 bytes in both classes pass a literal width instead.
    const unsigned w = wide ? 8 : 4;
    std::vector<uint8_t> f(eh + ph * segs.size(), 0);
    // Stores the low `width` bytes of `v` in the file's byte order: the value 1 in four bytes is
    // 00 00 00 01 when big and 01 00 00 00 when little. It only overwrites, so the vector must
    // already reach at + width. It indexes `f` anew on each call, so it stays valid when the
    // vector grows and moves.
    auto put = [&](size_t at, uint64_t v, unsigned width) {
        for (unsigned k = 0; k < width; ++k)
            f[at + k] = static_cast<uint8_t>(v >> (8 * (big ? width - 1 - k : k)));
    };
    f[0] = 0x7F;
    f[1] = 'E';
    f[2] = 'L';
    f[3] = 'F';
    // Identification bytes: 2 here means 64-bit and 1 means 32-bit; the next byte is 2 for
    // big-endian and 1 for little-endian. The reader needs both before it can make sense of any
    // wider field.
    f[4] = wide ? 2 : 1;
    f[5] = big ? 2 : 1;
    f[6] = 1;
    put(16, 2, 2); // ET_EXEC
    put(20, 1, 4);
    put(24, 0x1234, w);
    // The program header table starts right after the ELF header, which is also how the vector was
    // sized. The offsets in pairs are those of the 64-bit and the 32-bit layout, in that order.
    put(wide ? 32 : 28, eh, w);
    put(wide ? 52 : 40, eh, 2);
    put(wide ? 54 : 42, ph, 2);
    put(wide ? 56 : 44, segs.size(), 2);
    for (size_t k = 0; k < segs.size(); ++k) {
        const Seg& s = segs[k];
        const size_t at = eh + ph * k;
        // Taken before the bytes are appended, so it is where this segment's bytes begin. Segments
        // follow one another without padding, and the section offsets further down rely on that.
        const uint64_t offset = f.size();
        for (uint32_t i = 0; i < s.size; ++i)
            f.push_back(static_cast<uint8_t>(0x40 + k + i));
        put(at, s.type, 4);
        put(at + (wide ? 8 : 4), offset, w);
        // The run address is set 0x800000 above the load address, so a reader that mistook one for
        // the other would find every segment beyond flash and fail even the good case.
        put(at + (wide ? 16 : 8), s.load + 0x800000, w);
        put(at + (wide ? 24 : 12), s.load, w);
        // The claim raises both sizes, so a segment that overstates its bytes is still consistent
        // between file and memory and is refused only for running past the file.
        put(at + (wide ? 32 : 16), s.size + s.claim, w);
        put(at + (wide ? 40 : 20), s.size + s.claim - s.lost, w);
    }
    // Without sections the section table offset and count stay zero, and the reader has only the
    // program headers to go by.
    if (secs.empty())
        return f;
    const uint32_t sh = wide ? 64 : 40;
    const size_t table = f.size();
    // One entry more than the sections given, because ELF reserves section 0. It stays all zero
    // unless it carries the count, and the caller's first section becomes section 1, which is why
    // the refusals speak of "section 2" for the second one.
    f.resize(table + sh * (secs.size() + 1), 0);
    put(wide ? 40 : 32, table, w);
    put(wide ? 58 : 46, sh, 2);
    const uint64_t count = secs.size() + 1;
    // ELF has a second place for a section count too large for the 16-bit header field: that field
    // is then 0 and the size field of section 0 holds the number. This builds the second form with
    // a small count.
    if (countInSection0)
        put(table + (wide ? 32 : 20), count, w);
    else
        put(wide ? 60 : 48, count, 2);
    for (size_t k = 0; k < secs.size(); ++k) {
        const size_t at = table + sh * (k + 1);
        // Finds the segment's place in the file again by adding the sizes of the segments before
        // it to the end of the program header table. For segment 1 after a 32-byte segment 0 that
        // is the table's end + 32. The bytes really written count here, not the claimed ones.
        uint64_t offset = eh + ph * segs.size();
        for (uint32_t n = 0; n < secs[k].segment; ++n)
            offset += segs[n].size;
        put(at + 4, 1, 4); // SHT_PROGBITS
        put(at + 8, 2, w); // SHF_ALLOC
        put(at + (wide ? 24 : 16), offset + secs[k].from, w);
        // The section's address field is left zero, so only the file offset tells which segment a
        // section belongs to and which load address its bytes get.
        put(at + (wide ? 32 : 20), secs[k].size, w);
    }
    return f;
}

TEST(ElfReader, TakesSectionsAndRefusesDamagedFilesWholeInEveryClassAndByteOrder) {
    for (const bool wide : {false, true}) {
        for (const bool big : {false, true}) {
            SCOPED_TRACE(std::string(wide ? "64" : "32") + (big ? "-bit big" : "-bit little"));
            const auto elf = [&](const std::vector<Seg>& segs) {
                return BuildElf(wide, big, segs);
            };
            auto cutHeader = elf({{0, 16}});
            // 40 bytes are past the 16-byte identification but short of both header sizes, 52 and
            // 64. The case that keeps only 10 of them ends inside the identification.
            cutHeader.resize(40);
            auto cutTable = elf({{0, 16}, {0x100, 16}});
            // Keeps the header, the first program header and part of the second: 20 of 56 bytes in
            // the 64-bit class, 10 of 32 in the 32-bit one.
            cutTable.resize(wide ? 64 + 56 + 20 : 52 + 32 + 10);
            auto badClass = elf({{0, 16}});
            badClass[4] = 3;
            auto noTable = elf({});
            auto lostSections = elf({{0, 16}});
            // Sets the section table's offset to all ones, far past the end. The count in the
            // header is still 0, and with an offset present that sends a reader to section 0 for
            // the count, at that same offset.
            std::fill_n(lostSections.begin() + (wide ? 40 : 32), wide ? 8 : 4, 0xFF);
            // One segment of 32 bytes, on which the cases lay sections over bytes 0-15 and 8-23.
            // The first byte given twice is at 8, the address the refusal names.
            const std::vector<Seg> twice = {{0, 32}};
            // Seventeen adjoining segments of 16 bytes fill 0 to 0x10F without overlap and within
            // flash, so their number alone is what gets them refused.
            std::vector<Seg> seventeen;
            for (uint32_t k = 0; k < 17; ++k)
                seventeen.push_back({k * 0x10, 16});
            // In the overlap case segment 2 (0xF0-0x10F) meets segment 0 (0-0xFF) while segment 1
            // lies apart at 0x200, so comparing each segment only with the one before it would
            // miss the clash. 0x101 bytes from 0x1FF00 end at 0x20000, one byte too far. The good
            // case also has four bytes at 0x7FC: the page 0 word may be given, unlike the reserved
            // word just below it.
            const std::vector<RefusalCase> cases = {
                {"good, a segment without file bytes passed over",
                 elf({{0, 16}, {0x20, 0}, {0x7FC, 4}}), Refusal::None, ""},
                {"overlapping segments", elf({{0, 0x100}, {0x200, 0x10}, {0xF0, 0x20}}),
                 Refusal::Overlap, "segment 2 (0x000F0-0x0010F) overlaps segment 0"},
                {"address beyond 128 KiB", elf({{0, 16}, {0x20000, 1}}), Refusal::BeyondFlash,
                 "segment 1: load address 0x20000-0x20000"},
                {"segment running past 128 KiB", elf({{0x1FF00, 0x101}}), Refusal::BeyondFlash,
                 "segment 0"},
                {"more bytes than the file holds", elf({{0, 16}, {0x100, 16, 1, 1}}),
                 Refusal::ElfTruncated, "segment 1"},
                {"more bytes in the file than in memory", elf({{0, 16}, {0x100, 16, 1, 0, 1}}),
                 Refusal::ElfHeader, "segment 1: 16 bytes in the file, more than its 15"},
                {"truncated header", cutHeader, Refusal::ElfHeader, "cut off in its header"},
                {"truncated program header table", cutTable, Refusal::ElfHeader,
                 "program header table"},
                {"identification cut off",
                 std::vector<uint8_t>(cutHeader.begin(), cutHeader.begin() + 10),
                 Refusal::ElfHeader, "identification"},
                {"neither 32- nor 64-bit", badClass, Refusal::ElfHeader, "class 3"},
                {"section header table past the end", lostSections, Refusal::ElfHeader,
                 "section header table"},
                {"two sections giving one address",
                 BuildElf(wide, big, twice, {{0, 0, 16}, {0, 8, 16}}), Refusal::Overlap,
                 "section 2 gives 0x00008 again (segment 0)"},
                {"the same, counted in section 0",
                 BuildElf(wide, big, twice, {{0, 0, 16}, {0, 8, 16}}, true), Refusal::Overlap,
                 "section 2 gives 0x00008 again"},
                {"0-byte file", {}, Refusal::EmptyFile, ""},
                {"no program header table", noTable, Refusal::ElfNoSegments, "not linked"},
                {"no loadable segment", elf({{0, 16, 4}}), Refusal::ElfNoSegments, "none of the 1"},
                {"more segments than taken", elf(seventeen), Refusal::ElfHeader, "more than 16"},
                {"data at the reserved word", elf({{0x7F0, 16}}), Refusal::ReservedWord, ""},
            };
            ExpectRefusals(cases, hex::ReadElf);

            // Of a segment with sections, their bytes are taken, and the segment is their span.
            const auto file = BuildElf(wide, big, twice, {{0, 4, 8}, {0, 20, 4}});
            auto fw = std::make_unique<Firmware>();
            hex::ReadElf(file.data(), file.size(), *fw);
            ASSERT_EQ(fw->segmentCount, 1u);
            EXPECT_EQ(fw->segments[0].loadAddress, 4u);
            // The sections give addresses 4-11 and 20-23. Their span is 4 to 23, which is 20
            // bytes, but only 8 + 4 = 12 are imported; the eight bytes between them are in the
            // segment yet in no section.
            EXPECT_EQ(fw->segments[0].bytes, 20u);
            EXPECT_EQ(fw->figures.importedBytes, 12u);
            // Probes both sides of each edge: 3|4 and 11|12 for the first section, 19|20 and 23|24
            // for the second.
            for (const uint32_t a : {3u, 4u, 11u, 12u, 19u, 20u, 23u, 24u})
                EXPECT_EQ(fw->Present(a), (a >= 4 && a < 12) || (a >= 20 && a < 24)) << a;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Raw binary and the choice of reader

TEST(BinaryReader, TakesTheBytesAtTheBaseOnlyWhenTheyFit) {
    // The highest base at which 0x100 bytes still fit: they fill 0x1FF00-0x1FFFF, the end of page
    // 63, so just the top bit of the page map is set.
    const auto top = ReadAsBinary(Bytes(0x100, 7), hex::kImageSize - 0x100);
    ASSERT_EQ(top->refusal, Refusal::None);
    EXPECT_EQ(top->figures.pages, uint64_t{1} << 63);
    EXPECT_EQ(top->figures.highestAddress, hex::kImageSize - 1);
    EXPECT_EQ(top->image[hex::kImageSize - 0x100], 7);
    EXPECT_FALSE(top->Present(hex::kImageSize - 0x101));

    // The base of 4 GiB less one guards the range check against wrapping: 0xFFFFFFFF + 2 is 1 in
    // 32 bits, which would look as if it fitted. An ELF file is refused by its content, although
    // as plain bytes it could be placed at 0.
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        uint32_t base;
        Refusal refusal;
    } cases[] = {
        {"one byte past the end", Bytes(0x101), hex::kImageSize - 0x100, Refusal::BeyondFlash},
        {"base beyond 128 KiB", Bytes(1), hex::kImageSize, Refusal::BeyondFlash},
        {"base at 4 GiB less one", Bytes(2), 0xFFFFFFFF, Refusal::BeyondFlash},
        {"0-byte file", {}, 0, Refusal::EmptyFile},
        {"an ELF file", Fixture("blink.elf"), 0, Refusal::NotBinary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadAsBinary(c.file, c.base)->refusal, c.refusal);
    }
}

TEST(FirmwareFormats, FormatIsToldByContent) {
    // An S counts as an S-record only with a digit after it, and leading white space is skipped.
    // Text that matches nothing else goes to the Intel HEX reader, even when empty. The ELF mark
    // is split in two literals because the escape would otherwise take the E as a further hex
    // digit.
    const struct {
        std::string text;
        Format format;
    } cases[] = {
        {kHeader + kEnd, Format::SRecord},
        {"\r\n \t" + kEnd, Format::SRecord},
        {":00000001FF\n", Format::IntelHex},
        {"", Format::IntelHex},
        {"S", Format::IntelHex},
        {"SX", Format::IntelHex},
        {"\x7F"
         "ELF",
         Format::Elf},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex::DetectFormat(reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size()),
                  c.format)
            << c.text;
}

// What `info` tells of a file of another format without writing its Intel HEX: the figures the
// import's reader counts of that text, also where a scattered image needs more records than the
// import takes.
TEST(FirmwareFormats, IntelHexFiguresAreThoseOfTheWrittenText) {
    // One-byte records at every second address, so that no two can be joined and the written HEX
    // needs a data record for each. They start at 0x800 to stay clear of the reserved word in page
    // 0, and use S2 because the addresses may pass 0xFFFF.
    const auto scattered = [](uint32_t records) {
        std::string text;
        for (uint32_t i = 0; i < records; ++i)
            text += SRec(2, 0x800 + 2 * i, {static_cast<uint8_t>(i)});
        return Text(text + kEnd);
    };
    std::vector<uint8_t> full(hex::kImageSize, 0x5A);
    // Other bytes in the reserved word would have the image refused; the erased value 0xFF is
    // accepted there.
    std::fill_n(full.begin() + hex::kReservedWordOffset, 4, 0xFF);
    const struct {
        const char* name;
        std::vector<uint8_t> file;
        // Set for a raw binary and empty for files whose format is detected. It is optional
        // because 0 is itself a valid base.
        std::optional<uint32_t> base;
        Refusal refusal; // of the written text
    } cases[] = {
        {"blink.elf", Fixture("blink.elf"), std::nullopt, Refusal::None},
        {"blink-boot.elf, above 64 KiB", Fixture("blink-boot.elf"), std::nullopt, Refusal::None},
        {"table-headers.elf, page 0", Fixture("table-headers.elf"), std::nullopt, Refusal::None},
        {"a full image", full, 0, Refusal::None},
        {"runs across lines and pages",
         Text(SRec(1, 0x0FFF, {1, 2}) + SRec(1, 0x17FF, {3, 4, 5}) + SRec(2, 0x1FFFF, {6}) + kEnd),
         std::nullopt, Refusal::None},
        {"as many records as the import takes", scattered(hex::kRecordCapacity), std::nullopt,
         Refusal::None},
        {"one record more", scattered(hex::kRecordCapacity + 1), std::nullopt,
         Refusal::TooManyRecords},
    };
    // The reader is handed this storage by plain pointer, so it has to outlive each reader made in
    // the loop; the cases use it one after another.
    const auto records = std::make_unique<hex::RecordEntry[]>(hex::kRecordCapacity);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fw = c.base ? ReadAsBinary(c.file, *c.base) : Read(c.file);
        // Every file must itself be read without refusal, also the one with a record too many:
        // that limit belongs to the written Intel HEX, and `c.refusal` is about that text.
        ASSERT_EQ(fw->refusal, Refusal::None) << hex::RefusalNotice(*fw);
        const std::string text = hex::WriteIntelHex(*fw);
        hex::Reader reader(records.get());
        reader.Feed(text.data(), text.size());
        const hex::Figures read = reader.End();
        EXPECT_EQ(read.refusal, c.refusal);
        const hex::Figures found = hex::IntelHexFigures(*fw);
        EXPECT_EQ(found.refusal, read.refusal);
        EXPECT_EQ(found.recordCount, read.recordCount);
        EXPECT_EQ(found.importedBytes, read.importedBytes);
        EXPECT_EQ(found.highestAddress, read.highestAddress);
        EXPECT_EQ(found.addressOffset, read.addressOffset);
        EXPECT_EQ(found.pages, read.pages);
    }
}

// ---------------------------------------------------------------------------------------------
// Through the library

class FirmwareLibraryTest : public FlashTest {
  protected:
    // What the library's import made of a file.
    struct Imported {
        uint8_t result;
        std::string status;
        std::vector<uint8_t> image;
        // The last word of page 0, at 0x7FC. The import keeps it here and leaves 0xFF in its place
        // in the image.
        std::array<uint8_t, 4> savedWord;
        std::vector<uint32_t> pages;
        uint32_t highestAddress, importedBytes;
    };

    // Takes copies of everything, because the library keeps a single import state that the next
    // import replaces. Two results can be compared only since neither refers back to it.
    Imported ImportPath(const std::string& path) {
        Imported out;
        out.result = Import(path);
        out.status = Status();
        out.image.assign(Flash().FlashImage.begin(), Flash().FlashImage.end());
        out.savedWord = Flash().SavedPage0Word;
        out.pages = MarkedPages();
        const Info info = ImportInfo();
        out.highestAddress = info.highestAddress;
        out.importedBytes = info.importedBytes;
        return out;
    }

    // As the front-ends hand the library a file of another format: the writer's Intel HEX in a
    // private in-memory file.
    Imported ImportWritten(const Firmware& fw) {
        const std::string text = hex::WriteIntelHex(fw);
        std::string name;
        const int fd = quill::base::OpenPrivateTempFile(&name);
        EXPECT_GE(fd, 0);
        // The whole text has to go out in one call; a short write fails here instead of showing up
        // later as a puzzling import error.
        EXPECT_EQ(quill::base::WriteSome(fd, text.data(), text.size()),
                  static_cast<long long>(text.size()));
        const Imported out = ImportPath(name);
        // Closed only after the import has read the file by its name.
        quill::base::CloseFile(fd);
        return out;
    }

    void ExpectSame(const Imported& a, const Imported& b) {
        EXPECT_EQ(a.result, b.result);
        EXPECT_EQ(a.status, b.status);
        EXPECT_TRUE(a.image == b.image);
        EXPECT_EQ(a.savedWord, b.savedWord);
        EXPECT_EQ(a.pages, b.pages);
        EXPECT_EQ(a.highestAddress, b.highestAddress);
        EXPECT_EQ(a.importedBytes, b.importedBytes);
    }

    // Connects, erases and programs every marked page and, when page 0 was among them, writes its
    // CRC word; the target's flash afterwards.
    std::vector<uint8_t> Download() {
        EXPECT_EQ(OpenDongle(text, &length), 0) << Status();
        // Taken before the first erase, so both loops run for the same number of pages. Each call
        // of DoPageErase or DoPageWrite handles one page, and all erasing comes before any
        // writing.
        const Info info = ImportInfo();
        uint8_t erased = 0;
        for (uint32_t n = 0; n < info.pagesToErase; ++n)
            EXPECT_EQ(DoPageErase(text, &length, &erased), 0) << Status();
        uint8_t allErased = 0;
        for (uint32_t n = 0; n < info.pagesToErase; ++n)
            EXPECT_EQ(DoPageWrite(text, &length, &allErased), 0) << Status();
        if (Flash().Page0Erased != 0) {
            EXPECT_EQ(DoWriteCRC(text, &length, 0), 0) << Status();
        }
        EXPECT_EQ(CloseDongle(), 0);
        // Returned by value, so the caller can blank the target and download again while keeping
        // this result.
        return bench.kernel.Flash();
    }
};

TEST_F(FirmwareLibraryTest, WrittenHexOfAnElfImportsAsTheToolchainsHex) {
    for (const char* name : {"blink", "blink-boot", "table-64be"}) {
        SCOPED_TRACE(name);
        const Imported original =
            ImportPath(std::string(QUILL_FIRMWARE_FIXTURES) + "/" + name + ".hex");
        ASSERT_EQ(original.result, 0) << original.status;
        EXPECT_FALSE(original.pages.empty());
        const auto elf = Read(Fixture(std::string(name) + ".elf"));
        ASSERT_EQ(elf->refusal, Refusal::None);
        ExpectSame(ImportWritten(*elf), original);
    }
}

TEST_F(FirmwareLibraryTest, WrittenHexKeepsAFullImageAndItsPage0Word) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(26);
    std::vector<uint8_t> bytes(hex::kImageSize);
    for (auto& b : bytes)
        b = static_cast<uint8_t>(random());
    std::fill_n(bytes.begin() + hex::kReservedWordOffset, 4, 0xFF);
    const auto fw = ReadAsBinary(bytes, 0);
    ASSERT_EQ(fw->refusal, Refusal::None);
    const Imported got = ImportWritten(*fw);
    ASSERT_EQ(got.result, 0) << got.status;
    EXPECT_EQ(got.pages.size(), hex::kPageCount);
    EXPECT_TRUE(std::equal(got.savedWord.begin(), got.savedWord.end(),
                           bytes.begin() + hex::kPage0WordOffset));
    // Only after the saved word has been compared with the original bytes is the expected image
    // changed to what the import leaves at 0x7FC. The byte count still covers the full image, that
    // word included.
    std::fill_n(bytes.begin() + hex::kPage0WordOffset, 4, 0xFF);
    EXPECT_EQ(got.image, bytes);
    EXPECT_EQ(got.importedBytes, hex::kImageSize);
}

// Scattered records, gaps inside 16-byte lines: only the given bytes are written, so the same
// pages are marked; a refusal the import makes is the one the reader foresaw.
TEST_F(FirmwareLibraryTest, WrittenHexMarksOnlyThePagesGiven) {
    // The two bytes from 0x0FFF straddle pages 1 and 2, 0x1803 is in page 3, 0x1FFFF in page 63
    // and 0x7FC in page 0. That makes 2 + 1 + 1 + 4 = 8 bytes, and a page map with bits 0 to 3 and
    // 63 set.
    const std::string text = SRec(1, 0x0FFF, {1, 2}) + SRec(1, 0x1803, {3}) +
                             SRec(2, 0x1FFFF, {4}) + SRec(1, 0x7FC, {9, 8, 7, 6}) + kEnd;
    const auto fw = Read(Text(text));
    ASSERT_EQ(fw->refusal, Refusal::None);
    const Imported got = ImportWritten(*fw);
    ASSERT_EQ(got.result, 0) << got.status;
    EXPECT_EQ(got.pages, (std::vector<uint32_t>{0, 1, 2, 3, 63}));
    EXPECT_EQ(got.importedBytes, 8u);
    EXPECT_EQ(got.highestAddress, 0x1FFFFu);
    EXPECT_EQ(got.savedWord, (std::array<uint8_t, 4>{9, 8, 7, 6}));
    EXPECT_EQ(fw->figures.pages, 0x800000000000000Full);

    // The writer still makes a text from a refused image, so the import gets to refuse it by
    // itself, with the same words.
    const auto reserved = Read(Text(SRec(1, 0x7F9, {0}) + kEnd));
    EXPECT_EQ(reserved->refusal, Refusal::ReservedWord);
    EXPECT_EQ(ImportWritten(*reserved).status, hex::RefusalText(Refusal::ReservedWord));
}

// The Intel HEX reader behind ReadFirmware is the import's: the same verdict on the same text.
TEST_F(FirmwareLibraryTest, IntelHexVerdictIsTheImports) {
    const std::string cases[] = {
        Data(0x100, Bytes(16)) + "\n" + kEof,
        Data(0x100, Bytes(16), 1) + "\n" + kEof,
        Data(0x100, Bytes(16)),
        "",
        Data(0x7F8, {0}) + "\n" + kEof,
        ExtendedLinear(2) + "\n" + Data(0, {1}) + "\n" + kEof, // beyond the image: taken, unused
    };
    for (const std::string& c : cases) {
        SCOPED_TRACE(c);
        const auto fw = Read(Text(c));
        EXPECT_EQ(fw->format, Format::IntelHex);
        Import(WriteFile("same.hex", c));
        // The two sides name success differently: the library's status is "No error", while the
        // text for Refusal::None is empty.
        EXPECT_EQ(hex::RefusalText(fw->refusal), Status() == "No error" ? "" : Status());
        if (fw->refusal == Refusal::None) {
            // Turns the library's list of pages into the reader's bit map, one bit per page: pages
            // 0 and 3 would give 9. Pages are compared only for accepted files, the highest
            // address for refused ones too.
            uint64_t marked = 0;
            for (const uint32_t p : MarkedPages())
                marked |= uint64_t{1} << p;
            EXPECT_EQ(fw->figures.pages, marked);
        }
        EXPECT_EQ(fw->figures.highestAddress, ImportInfo().highestAddress);
    }
}

TEST_F(FirmwareLibraryTest, ElfAndSRecordFlashTheTargetAsTheirHexDoes) {
    // One firmware behind page 0, one with vectors in page 0, so the CRC word is written too.
    for (const std::string name : {"blink", "table-32be"}) {
        SCOPED_TRACE(name);
        // Blanked before each download, so bytes left by an earlier one can't stand in for pages
        // this one failed to write.
        std::fill(bench.kernel.Flash().begin(), bench.kernel.Flash().end(), 0xFF);
        ASSERT_EQ(ImportPath(std::string(QUILL_FIRMWARE_FIXTURES) + "/" + name + ".hex").result, 0);
        const std::vector<uint8_t> fromHex = Download();
        // Makes sure something was programmed: if the target stayed all 0xFF, the comparisons
        // below could pass without any download having worked.
        EXPECT_NE(std::count(fromHex.begin(), fromHex.end(), 0xFF), fromHex.size());
        for (const std::string format : {".elf", ".srec"}) {
            SCOPED_TRACE(format);
            std::fill(bench.kernel.Flash().begin(), bench.kernel.Flash().end(), 0xFF);
            const auto fw = Read(Fixture(name + format));
            ASSERT_EQ(fw->refusal, Refusal::None);
            ASSERT_EQ(ImportWritten(*fw).result, 0);
            EXPECT_TRUE(Download() == fromHex);
        }
    }
}

} // namespace
} // namespace orvel::test
