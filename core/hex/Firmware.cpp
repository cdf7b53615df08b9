#include "hex/Firmware.h"

#include "hex/Place.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

namespace orvel::hex {

namespace place {

// Must run before Refuse or Put, because it wipes the verdict, the figures and the image.
// hexRecords is left alone so that its memory serves the next read.
void Start(Firmware& out, Format format) {
    out.format = format;
    out.refusal = Refusal::None;
    out.detail.clear();
    out.figures = Figures{};
    out.hasEntry = false;
    out.entry = 0;
    out.segments = {};
    out.segmentCount = 0;
    out.image.fill(0xFF);
    out.present.fill(0);
}

// Sets the verdict in both places that hold one. The constant false lets a caller refuse and
// return in one statement.
bool Refuse(Firmware& out, Refusal refusal, std::string detail) {
    out.refusal = refusal;
    out.figures.refusal = refusal;
    out.detail = std::move(detail);
    return false;
}

// Tests 64 presence bits at a time and hands back the lowest address already given; *first is
// untouched when there is none. The range must lie within the image: nothing here checks it.
bool AnyPresent(const Firmware& out, uint32_t address, uint32_t size, uint32_t* first) {
    const uint32_t end = address + size;
    for (uint32_t at = address; at < end;) {
        const uint32_t word = at / 64;
        const uint32_t from = at % 64;
        const uint32_t to = std::min<uint32_t>(64, from + (end - at));
        // Bits `from` to `to` - 1 of this word. Address 60 with size 10 takes bits 60 to 63 of
        // word 0, then bits 0 to 5 of word 1. A `to` of 64 is its own case because shifting a
        // 64-bit value by 64 is undefined.
        const uint64_t mask =
            (to == 64 ? ~uint64_t{0} : (uint64_t{1} << to) - 1) & ~((uint64_t{1} << from) - 1);
        if (const uint64_t hit = out.present[word] & mask; hit != 0) {
            *first = word * 64 + static_cast<uint32_t>(std::countr_zero(hit));
            return true;
        }
        at = word * 64 + to;
    }
    return false;
}

// The range must lie within the image, and overlaps have to be ruled out beforehand: a byte put
// twice counts twice in importedBytes while its bit is set once.
void Put(Firmware& out, uint32_t address, const uint8_t* data, uint32_t size) {
    std::memcpy(out.image.data() + address, data, size);
    const uint32_t end = address + size;
    for (uint32_t at = address; at < end;) {
        const uint32_t word = at / 64;
        const uint32_t from = at % 64;
        const uint32_t to = std::min<uint32_t>(64, from + (end - at));
        out.present[word] |=
            (to == 64 ? ~uint64_t{0} : (uint64_t{1} << to) - 1) & ~((uint64_t{1} << from) - 1);
        at = word * 64 + to;
    }
    out.figures.importedBytes += size;
}

// Derives pages and highest address from the presence bits, so it belongs after the last Put. Data
// at the reserved word replaces whatever verdict out.refusal held.
void Finish(Firmware& out) {
    Figures& f = out.figures;
    f.pages = 0;
    f.highestAddress = 0;
    for (uint32_t word = 0; word < out.present.size(); ++word) {
        if (out.present[word] == 0)
            continue;
        f.pages |= uint64_t{1} << (word * 64 / kPageSize);
        // Words go upwards, so the last non-empty one wins. If bit 5 is the highest set in word 2,
        // the result is 128 + 63 - 58 = 133.
        f.highestAddress =
            word * 64 + 63 - static_cast<uint32_t>(std::countl_zero(out.present[word]));
    }
    const uint8_t* reserved = out.image.data() + kReservedWordOffset;
    if (std::any_of(reserved, reserved + 4, [](uint8_t b) { return b != 0xFF; }))
        out.refusal = Refusal::ReservedWord;
}

} // namespace place

std::string_view FormatName(Format format) {
    switch (format) {
    case Format::IntelHex:
        return "Intel HEX";
    case Format::SRecord:
        return "Motorola S-record";
    case Format::Elf:
        return "ELF";
    case Format::Binary:
        return "raw binary";
    }
    return {};
}

namespace {

bool IsElf(const uint8_t* bytes, size_t size) {
    return size >= 4 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' && bytes[3] == 'F';
}

// The library's reader and image builder, so the verdict and the image are the import's; only the
// page-0 word stays in the image.
void ReadIntelHexRecords(const uint8_t* bytes, size_t size, Firmware& out) {
    // The library's record table: written before it is read.
    if (!out.hexRecords)
        out.hexRecords = std::make_unique_for_overwrite<RecordEntry[]>(kRecordCapacity);
    const RecordEntry* table = out.hexRecords.get();
    Reader reader(out.hexRecords.get());
    reader.Feed(reinterpret_cast<const char*>(bytes), size);
    out.figures = reader.End();
    BuildImage(table, out.figures.recordCount, out.image.data());
    for (uint32_t i = 0; i < out.figures.recordCount; ++i) {
        const RecordEntry& e = table[i];
        if (e.Address() >= kImageSize)
            continue;
        const uint32_t end = std::min<uint32_t>(e.Address() + e.length, kImageSize);
        for (uint32_t a = e.Address(); a < end; ++a)
            out.present[a / 64] |= uint64_t{1} << (a % 64);
    }
    out.refusal = out.figures.refusal;
    out.detail = out.figures.detail;
    if (out.refusal == Refusal::None) {
        const uint8_t* reserved = out.image.data() + kReservedWordOffset;
        if (std::any_of(reserved, reserved + 4, [](uint8_t b) { return b != 0xFF; }))
            out.refusal = Refusal::ReservedWord;
    }
}

} // namespace

// The ELF magic must be the very first bytes, while white space may precede an S-record. An empty
// file ends up with the Intel HEX reader, which gives NoEndOfFile.
Format DetectFormat(const uint8_t* bytes, size_t size) {
    if (IsElf(bytes, size))
        return Format::Elf;
    size_t i = 0;
    while (i < size && (bytes[i] == ' ' || (bytes[i] >= '\t' && bytes[i] <= '\r')))
        ++i;
    if (i + 1 < size && bytes[i] == 'S' && bytes[i + 1] >= '0' && bytes[i + 1] <= '9')
        return Format::SRecord;
    return Format::IntelHex;
}

void ReadIntelHex(const uint8_t* bytes, size_t size, Firmware& out) {
    place::Start(out, Format::IntelHex);
    ReadIntelHexRecords(bytes, size, out);
}

void RefuseTooLarge(uint64_t size, Format format, Firmware& out) {
    place::Start(out, format);
    place::Refuse(out, Refusal::FileTooLarge,
                  place::Text("%llu bytes", static_cast<unsigned long long>(size)));
}

void ReadFirmware(const uint8_t* bytes, size_t size, Firmware& out) {
    const Format format = DetectFormat(bytes, size);
    if (size > kMaxFirmwareFileBytes) {
        return RefuseTooLarge(size, format, out);
    }
    switch (format) {
    case Format::Elf:
        return ReadElf(bytes, size, out);
    case Format::SRecord:
        return ReadSRecord(bytes, size, out);
    case Format::IntelHex:
    case Format::Binary:
        break;
    }
    ReadIntelHex(bytes, size, out);
}

void ReadBinary(const uint8_t* bytes, size_t size, uint32_t base, Firmware& out) {
    place::Start(out, Format::Binary);
    if (size == 0) {
        place::Refuse(out, Refusal::EmptyFile, place::Text("base 0x%08X", base));
        return;
    }
    // Raw bytes carry no format of their own: an ELF would be flashed headers and all.
    if (IsElf(bytes, size)) {
        place::Refuse(out, Refusal::NotBinary, "it starts with the ELF magic number");
        return;
    }
    // Comparing with the room left avoids a sum that could wrap. From base 0x1FF00, 0x100 bytes
    // fit and 0x101 are refused. The cast in the Put call relies on this bound.
    if (base >= kImageSize || size > kImageSize - base) {
        place::Refuse(
            out, Refusal::BeyondFlash,
            place::Text("%zu bytes from base 0x%08X end past 0x%05X", size, base, kImageSize));
        return;
    }
    place::Put(out, base, bytes, static_cast<uint32_t>(size));
    out.figures.recordCount = 1;
    place::Finish(out);
}

std::string RefusalNotice(const Firmware& firmware) {
    return RefusalNotice(firmware.refusal, firmware.detail);
}

namespace {

// Two upper-case hex digits for every byte value.
constexpr std::array<std::array<char, 2>, 256> MakePairs() {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::array<std::array<char, 2>, 256> pairs{};
    for (uint32_t b = 0; b < 256; ++b)
        pairs[b] = {kDigits[b >> 4], kDigits[b & 0xF]};
    return pairs;
}
constexpr std::array<std::array<char, 2>, 256> kPairs = MakePairs();

// One record: ':', count, address, type, data, checksum, '\n'.
char* PutRecord(char* out, uint8_t type, uint16_t address, const uint8_t* data, uint32_t n) {
    uint32_t sum = n + (address >> 8) + (address & 0xFF) + type;
    *out++ = ':';
    for (const uint32_t b : {n, uint32_t{address} >> 8, uint32_t{address} & 0xFF, uint32_t{type}}) {
        std::memcpy(out, kPairs[b].data(), 2);
        out += 2;
    }
    for (uint32_t i = 0; i < n; ++i) {
        std::memcpy(out, kPairs[data[i]].data(), 2);
        out += 2;
        sum += data[i];
    }
    // The two's complement of the sum, so that a record's bytes add up to 0 modulo 256. An address
    // record for 0x0001 sums to 2 + 4 + 1 = 7 and gets F9. The outer mask turns 0x100 into 00.
    std::memcpy(out, kPairs[(0x100 - (sum & 0xFF)) & 0xFF].data(), 2);
    out[2] = '\n';
    return out + 3;
}

// Records hold up to this many bytes and never cross a multiple of it, so never a page boundary.
constexpr uint32_t kLineBytes = kMaxRecordData; // 32

// The given bytes of the line at `line`, one bit each.
uint32_t LineBits(const Firmware& firmware, uint32_t line) {
    return static_cast<uint32_t>(firmware.present[line / 64] >> (line % 64));
}

// Every data record WriteIntelHex writes, in order: each run of given bytes in a line is one.
// `record(address, bytes)` returns false to stop.
template <typename Record> void ForEachRecord(const Firmware& firmware, Record&& record) {
    for (uint32_t line = 0; line < kImageSize; line += kLineBytes) {
        const uint32_t bits = LineBits(firmware, line);
        // i is tested first because a run up to the line's end makes it 32, and shifting a 32-bit
        // value that far is undefined. Bits 0x76 give two bytes at line + 1 and three at line + 4.
        for (uint32_t i = 0; i < kLineBytes && (bits >> i) != 0;) {
            const uint32_t rest = bits >> i;
            if ((rest & 1) == 0) {
                i += static_cast<uint32_t>(std::countr_zero(rest));
                continue;
            }
            const auto n = static_cast<uint32_t>(std::countr_one(rest));
            if (!record(line + i, n))
                return;
            i += n;
        }
    }
}

} // namespace

std::string WriteIntelHex(const Firmware& firmware) {
    // The exact length first: a record is 12 characters and two per data byte; at most two
    // extended address records of 16, and the end-of-file record of 12.
    size_t length = 2 * 16 + 12;
    for (uint32_t line = 0; line < kImageSize; line += kLineBytes) {
        const uint32_t bits = LineBits(firmware, line);
        if (bits == 0xFFFFFFFF) {
            length += 12 + 2 * kLineBytes;
        } else if (bits != 0) {
            // A run starts where a bit is set and the one below it is not. Bits 0x76 leave 0x12:
            // two runs, five bytes, 24 + 10 = 34 characters.
            const auto runs = static_cast<uint32_t>(std::popcount(bits & ~(bits << 1)));
            length += 12 * size_t{runs} + 2 * size_t{static_cast<uint32_t>(std::popcount(bits))};
        }
    }
    std::string text(length, '\0');
    char* out = text.data();
    uint32_t upper = 0;
    ForEachRecord(firmware, [&](uint32_t at, uint32_t n) {
        // Intel HEX addresses begin with an upper half of 0, so data in the first 64 KiB needs no
        // address record.
        if (at >> 16 != upper) {
            upper = at >> 16;
            const uint8_t value[2] = {static_cast<uint8_t>(upper >> 8),
                                      static_cast<uint8_t>(upper)};
            out = PutRecord(out, 0x04, 0, value, 2);
        }
        out = PutRecord(out, 0x00, static_cast<uint16_t>(at), firmware.image.data() + at, n);
        return true;
    });
    constexpr std::string_view kEnd = ":00000001FF\n";
    out = std::copy(kEnd.begin(), kEnd.end(), out);
    text.resize(static_cast<size_t>(out - text.data()));
    return text;
}

Figures IntelHexFigures(const Firmware& firmware) {
    // As the import's reader counts the records WriteIntelHex writes, one by one.
    Figures f;
    ForEachRecord(firmware, [&f](uint32_t at, uint32_t n) {
        f.addressOffset = at >> 16 << 16; // the extended address record before it, if any
        // The offset is already updated here, since the address record precedes the data record
        // that is one too many.
        if (f.recordCount >= kRecordCapacity) {
            f.refusal = Refusal::TooManyRecords;
            return false;
        }
        const uint32_t last = at + n - 1;
        f.pages |= uint64_t{1} << (at / kPageSize) | uint64_t{1} << (last / kPageSize);
        f.importedBytes += n;
        f.highestAddress = std::max(f.highestAddress, last);
        ++f.recordCount;
        return true;
    });
    return f;
}

} // namespace orvel::hex
