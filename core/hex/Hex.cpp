#include "hex/Hex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace orvel::hex {
namespace {

constexpr std::string_view kEndOfFile = ":00000001FF";
constexpr uint32_t kMaxAddress24 = 0xFFFFFF;
constexpr size_t kMaxShownPath = 1024; // of a path named in a notice

constexpr std::array<int8_t, 256> MakeHexTable() {
    std::array<int8_t, 256> table{};
    for (auto& v : table)
        v = -1;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = static_cast<int8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        table[c] = static_cast<int8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        table[c] = static_cast<int8_t>(c - 'a' + 10);
    return table;
}
constexpr std::array<int8_t, 256> kHexDigit = MakeHexTable();

constexpr std::array<bool, 256> MakeSpaceTable() {
    std::array<bool, 256> table{};
    for (unsigned char c : {' ', '\t', '\n', '\v', '\f', '\r'})
        table[c] = true;
    return table;
}
constexpr std::array<bool, 256> kWhiteSpace = MakeSpaceTable();

// Whether one of eight bytes may be white space: every white-space character is below 0x21, and
// this finds any byte below 0x21 (the borrow can only add false alarms).
bool MayHoldSpace(uint64_t eight) {
    constexpr uint64_t kOnes = 0x0101010101010101;
    return ((eight - kOnes * 0x21) & ~eight & kOnes * 0x80) != 0;
}

int HexDigit(char c) {
    return kHexDigit[static_cast<unsigned char>(c)];
}

// Two hex digits at `pos`, or -1.
int Pair(std::string_view token, size_t pos) {
    const int hi = HexDigit(token[pos]);
    const int lo = HexDigit(token[pos + 1]);
    return (hi | lo) < 0 ? -1 : hi * 16 + lo;
}

ParsedRecord Flawed(RecordKind kind, Flaw flaw, uint32_t value = 0) {
    ParsedRecord out;
    out.kind = kind;
    out.flaw = flaw;
    out.value = value;
    return out;
}

// The count of data bytes each type holds; -1: any count.
constexpr int kTypeLength[6] = {-1, 0, 2, 4, 2, 4};

constexpr uint32_t kCrcPolynomial = 0x800063;
constexpr uint32_t kCrcInit = 0xFFFFFF;
constexpr uint32_t kCrcMask = 0xFFFFFF;

// Bit-serial register update for one 32-bit word, most significant bit first.
constexpr uint32_t CrcWordSerial(uint32_t crc, uint32_t word) {
    for (int bit = 31; bit >= 0; --bit) {
        const uint32_t feedback = ((crc >> 23) ^ (word >> bit)) & 1;
        crc = (crc << 1) & kCrcMask;
        if (feedback)
            crc ^= kCrcPolynomial;
    }
    return crc;
}

// The register is 24 bits and a word 32, so feeding a word into register R is the same as feeding
// (R << 8) ^ word into a zero register; that is linear in its four bytes, one table per byte lane.
struct CrcTables {
    uint32_t lane[4][256];
};

constexpr CrcTables MakeCrcTables() {
    CrcTables t{};
    for (uint32_t lane = 0; lane < 4; ++lane) {
        for (uint32_t b = 0; b < 256; ++b)
            t.lane[lane][b] = CrcWordSerial(0, b << (8 * lane));
    }
    return t;
}
constexpr CrcTables kCrcTables = MakeCrcTables();

} // namespace

ParsedRecord ParseRecord(std::string_view token, uint32_t addressOffset) {
    if (token.empty() || token[0] != ':') {
        const size_t colon = token.find(':');
        return colon == std::string_view::npos
                   ? Flawed(RecordKind::Malformed, Flaw::NoStartCode)
                   : Flawed(RecordKind::Malformed, Flaw::BeforeStart, static_cast<uint32_t>(colon));
    }
    // Every character after the start code is a hex digit, as far as the record reaches: count,
    // address, type, data and checksum decoded in one pass.
    const size_t size = token.size();
    const int count = size >= 3 ? Pair(token, 1) : -1;
    const size_t want = count < 0 ? 11 : 11 + 2 * static_cast<size_t>(count);
    const size_t end = std::min(size, want);
    std::array<uint8_t, 5 + 255> bytes;
    uint32_t sum = 0;
    size_t k = 0;
    for (size_t i = 1; i < end; i += 2) {
        const int b = i + 1 < end ? Pair(token, i) : -1;
        if (b < 0) {
            const size_t bad = HexDigit(token[i]) < 0 ? i : i + 1;
            if (bad < end)
                return Flawed(RecordKind::InvalidCharacter, Flaw::NonHex,
                              static_cast<uint32_t>(bad + 1));
            break; // the last digit of a record cut off
        }
        bytes[k++] = static_cast<uint8_t>(b);
        sum += static_cast<uint32_t>(b);
    }
    if (size < want)
        return Flawed(RecordKind::ChecksumFailure, Flaw::CutOff);
    if (size > want)
        return Flawed(RecordKind::Malformed, Flaw::AfterChecksum,
                      static_cast<uint32_t>(size - want));

    const auto n = static_cast<uint32_t>(count);
    const uint32_t address = uint32_t{bytes[1]} << 8 | bytes[2];
    const uint32_t type = bytes[3];
    if (type > 5)
        return Flawed(RecordKind::Malformed, Flaw::UnknownType, type);
    ParsedRecord out;
    out.type = static_cast<uint8_t>(type);
    std::copy_n(bytes.begin() + 4, std::min(n, kMaxRecordData), out.data);
    if ((sum & 0xFF) != 0) {
        out.kind = RecordKind::ChecksumFailure;
        return out;
    }
    if (kTypeLength[type] >= 0 && n != static_cast<uint32_t>(kTypeLength[type])) {
        out = Flawed(RecordKind::Malformed, Flaw::WrongLength, type);
        out.type = static_cast<uint8_t>(type);
        out.length = static_cast<uint8_t>(n);
        return out;
    }
    switch (type) {
    case 0x00:
        if (n > kMaxRecordData) {
            out.kind = RecordKind::TooManyBytes;
        } else if (n > 0) {
            out.kind = RecordKind::Data;
            out.address = address + addressOffset;
            out.length = static_cast<uint8_t>(n);
        }
        return out;
    case 0x02:
    case 0x04: {
        const uint32_t value = uint32_t{out.data[0]} << 8 | out.data[1];
        out.kind = RecordKind::AddressOffset;
        out.offset = type == 0x02 ? value * 16 : value << 16;
        return out;
    }
    default: // 01 other than the exact end, 03 and 05 start addresses: nothing for the flash
        return out;
    }
}

std::string_view RefusalText(Refusal refusal) {
    switch (refusal) {
    case Refusal::None:
        return {};
    case Refusal::FileNotExist:
        return "File not exist";
    case Refusal::ReadFailed:
        return "Can\xB4t read hex file";
    case Refusal::ChecksumFailure:
        return "Checksum failure";
    case Refusal::InvalidCharacter:
        return "Hex record holds a non-hex character";
    case Refusal::TooManyBytes:
        return "Hex record has more than 32 data bytes";
    case Refusal::Beyond24Bits:
        return "Hex data address beyond 0xFFFFFF";
    case Refusal::TooManyRecords:
        return "Hex file has more than 12000 data records";
    case Refusal::TokenTooLong:
        return "Hex record longer than 519 characters";
    case Refusal::NoEndOfFile:
        return "Hex file ends without end-of-file record";
    case Refusal::ReservedWord:
        return "Hex file contains data at reserved location 0x7f8";
    case Refusal::EmptyFile:
        return "Firmware file is empty";
    case Refusal::FileTooLarge:
        return "Firmware file larger than 64 MiB";
    case Refusal::SRecordMalformed:
        return "S-record malformed";
    case Refusal::SRecordCount:
        return "S-record count does not match the data records";
    case Refusal::NoTermination:
        return "S-record file ends without termination record";
    case Refusal::BeyondFlash:
        return "Firmware data beyond 128 KiB flash";
    case Refusal::Overlap:
        return "Firmware data overlaps";
    case Refusal::ElfHeader:
        return "ELF header damaged";
    case Refusal::ElfTruncated:
        return "ELF segment claims more bytes than the file holds";
    case Refusal::ElfNoSegments:
        return "ELF file has no loadable segment";
    case Refusal::NotBinary:
        return "ELF file named as raw binary";
    case Refusal::HexMalformed:
        return "Hex record malformed";
    }
    return {};
}

std::string RefusalNotice(Refusal refusal, std::string_view detail) {
    std::string notice(RefusalText(refusal));
    if (!notice.empty() && !detail.empty())
        notice.append("\n").append(detail);
    return notice;
}

std::string FileNotExistNotice(const char* path) {
    std::string notice(RefusalText(Refusal::FileNotExist));
    if (path != nullptr && *path != '\0')
        notice.append("\n").append(path, strnlen(path, kMaxShownPath));
    return notice;
}

// Where and what, as the operator reads it on the notice's second line.
std::string FlawText(uint32_t line, const ParsedRecord* r) {
    char text[96];
    const uint32_t v = r == nullptr ? 0 : r->value;
    switch (r == nullptr ? Flaw::None : r->flaw) {
    case Flaw::None:
        std::snprintf(text, sizeof text, "in line %u", line);
        break;
    case Flaw::CutOff:
        std::snprintf(text, sizeof text, "in line %u: record cut off", line);
        break;
    case Flaw::NoStartCode:
        std::snprintf(text, sizeof text, "in line %u: no start code ':'", line);
        break;
    case Flaw::BeforeStart:
        std::snprintf(text, sizeof text, "in line %u: %u characters before the start code ':'",
                      line, v);
        break;
    case Flaw::NonHex:
        std::snprintf(text, sizeof text, "in line %u, column %u", line, v);
        break;
    case Flaw::AfterChecksum:
        std::snprintf(text, sizeof text, "in line %u: %u characters after the checksum", line, v);
        break;
    case Flaw::UnknownType:
        std::snprintf(text, sizeof text, "in line %u: unknown record type %02X", line, v);
        break;
    case Flaw::WrongLength:
        std::snprintf(text, sizeof text, "in line %u: a type %02X record with %u data bytes", line,
                      v, unsigned{r->length});
        break;
    }
    return text;
}

bool Reader::Stop(Refusal refusal, const ParsedRecord* record) {
    over_ = true;
    figures_.refusal = refusal;
    if (refusal != Refusal::None && refusal != Refusal::NoEndOfFile) {
        figures_.line = line_;
        figures_.detail = FlawText(line_, record);
    }
    return false;
}

bool Reader::Feed(const char* bytes, size_t size) {
    const auto space = [](char c) { return kWhiteSpace[static_cast<unsigned char>(c)]; };
    size_t i = 0;
    // A token begun in an earlier piece runs on here.
    while (length_ > 0 && i < size && !over_) {
        if (space(bytes[i])) {
            Token(std::string_view(token_.data(), length_));
            break;
        }
        if (length_ == kMaxTokenLength)
            return TooLong(std::string_view(token_.data(), length_));
        token_[length_++] = bytes[i++];
    }
    while (i < size && !over_) {
        for (; i < size && space(bytes[i]); ++i) {
            line_ += bytes[i] == '\n';
            started_ = true; // a byte order mark after this is not at the file's start
        }
        if (i == size)
            break;
        // Whole tokens are read where they lie; only one cut by the end of the piece is kept.
        const size_t limit = std::min(size, i + kMaxTokenLength + 1);
        size_t end = i;
        for (uint64_t eight = 0; end + 8 <= limit; end += 8) {
            std::memcpy(&eight, bytes + end, 8);
            if (MayHoldSpace(eight))
                break;
        }
        while (end < limit && !space(bytes[end]))
            ++end;
        const std::string_view token(bytes + i, end - i);
        if (token.size() > kMaxTokenLength)
            return TooLong(token);
        if (end == size) {
            std::copy(token.begin(), token.end(), token_.begin());
            length_ = static_cast<uint32_t>(token.size());
            break;
        }
        Token(token);
        i = end;
    }
    return !over_;
}

// A token grew past kMaxTokenLength characters. Only an end-of-file record may run on: nothing
// after it is read.
bool Reader::TooLong(std::string_view token) {
    return Stop(token.substr(0, kEndOfFile.size()) == kEndOfFile ? Refusal::None
                                                                 : Refusal::TokenTooLong);
}

const Figures& Reader::End() {
    if (!over_ && length_ > 0)
        Token(std::string_view(token_.data(), length_));
    if (!over_)
        Stop(Refusal::NoEndOfFile);
    return figures_;
}

// One whole token; false when the reading is over.
bool Reader::Token(std::string_view token) {
    length_ = 0;
    // Some editors on Windows begin a UTF-8 file with one; it is no part of any record.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (!started_ && token.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        figures_.byteOrderMark = true;
        token.remove_prefix(kByteOrderMark.size());
        if (token.empty())
            return true; // white space after it: the next token is the first
    }
    started_ = true;
    if (token.substr(0, kEndOfFile.size()) == kEndOfFile)
        return Stop(Refusal::None);
    Figures& f = figures_;
    const ParsedRecord r = ParseRecord(token, f.addressOffset);
    switch (r.kind) {
    case RecordKind::Ignored:
        return true;
    case RecordKind::AddressOffset:
        f.addressOffset = r.offset;
        return true;
    case RecordKind::ChecksumFailure:
        // Programming the rest would leave a hole of 0xFF where the record belongs.
        return Stop(Refusal::ChecksumFailure, &r);
    case RecordKind::InvalidCharacter:
        return Stop(Refusal::InvalidCharacter, &r);
    case RecordKind::TooManyBytes:
        return Stop(Refusal::TooManyBytes, &r);
    case RecordKind::Malformed:
        return Stop(Refusal::HexMalformed, &r);
    case RecordKind::Data:
        break;
    }
    // The record table keeps 24-bit addresses; a byte beyond them has no faithful place.
    const uint64_t last = uint64_t{r.address} + r.length - 1;
    if (last > kMaxAddress24)
        return Stop(Refusal::Beyond24Bits);
    if (f.recordCount >= kRecordCapacity)
        return Stop(Refusal::TooManyRecords);

    RecordEntry& e = table_[f.recordCount];
    e.inUse = 1;
    e.length = r.length;
    e.address[0] = static_cast<uint8_t>(r.address >> 16);
    e.address[1] = static_cast<uint8_t>(r.address >> 8);
    e.address[2] = static_cast<uint8_t>(r.address);
    std::memcpy(e.data, r.data, r.length);

    for (const uint64_t a : {uint64_t{r.address}, last}) {
        if (a < kImageSize)
            f.pages |= uint64_t{1} << (a / kPageSize);
    }
    f.importedBytes += r.length;
    f.highestAddress = std::max(f.highestAddress, static_cast<uint32_t>(last));
    ++f.recordCount;
    return true;
}

void BuildImage(const RecordEntry* records, uint32_t count, uint8_t* image) {
    std::fill_n(image, kImageSize, uint8_t{0xFF});
    // Stable bucket order by the page of the first byte: pages ascending, table order within one.
    std::array<uint16_t, kRecordCapacity> order;
    std::array<uint32_t, kPageCount + 1> start{};
    count = std::min(count, kRecordCapacity);
    for (uint32_t i = 0; i < count; ++i) {
        const RecordEntry& e = records[i];
        if (e.inUse == 1 && e.Address() < kImageSize)
            ++start[e.Address() / kPageSize + 1];
    }
    for (uint32_t p = 0; p < kPageCount; ++p)
        start[p + 1] += start[p];
    const uint32_t placed = start[kPageCount];
    for (uint32_t i = 0; i < count; ++i) {
        const RecordEntry& e = records[i];
        if (e.inUse == 1 && e.Address() < kImageSize)
            order[start[e.Address() / kPageSize]++] = static_cast<uint16_t>(i);
    }
    for (uint32_t k = 0; k < placed; ++k) {
        const RecordEntry& e = records[order[k]];
        const uint32_t at = e.Address();
        const uint32_t n =
            std::min<uint32_t>(std::min<uint32_t>(e.length, kMaxRecordData), kImageSize - at);
        std::memcpy(image + at, e.data, n);
    }
}

void SetPage0WordAside(uint8_t* page0, std::array<uint8_t, 4>& savedWord) {
    uint8_t* word = page0 + kPage0WordOffset;
    std::copy_n(word, 4, savedWord.begin());
    std::fill_n(word, 4, uint8_t{0xFF});
}

Refusal FinishImage(const RecordEntry* records, const Figures& figures, uint8_t* image,
                    std::array<uint8_t, 4>& savedWord) {
    BuildImage(records, figures.recordCount, image);
    SetPage0WordAside(image, savedWord);
    if (figures.refusal != Refusal::None)
        return figures.refusal;
    const uint8_t* reserved = image + kReservedWordOffset;
    if (std::any_of(reserved, reserved + 4, [](uint8_t b) { return b != 0xFF; }))
        return Refusal::ReservedWord;
    return Refusal::None;
}

uint32_t PageSum(const uint8_t* page) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kPageSize; i += 2)
        sum += uint32_t{page[i]} | uint32_t{page[i + 1]} << 8;
    return sum;
}

uint32_t Page0Crc(const uint8_t* page0) {
    uint32_t crc = kCrcInit;
    for (uint32_t at = 0; at < kPage0CrcBytes; at += 4) {
        const uint32_t word = uint32_t{page0[at]} | uint32_t{page0[at + 1]} << 8 |
                              uint32_t{page0[at + 2]} << 16 | uint32_t{page0[at + 3]} << 24;
        const uint32_t v = word ^ (crc << 8);
        crc = kCrcTables.lane[3][v >> 24] ^ kCrcTables.lane[2][(v >> 16) & 0xFF] ^
              kCrcTables.lane[1][(v >> 8) & 0xFF] ^ kCrcTables.lane[0][v & 0xFF];
    }
    return crc;
}

bool Page0Word(const uint8_t* page0, const std::array<uint8_t, 4>& savedWord, uint32_t choice,
               uint32_t* word) {
    switch (choice) {
    case 0:
        *word = Page0Crc(page0);
        return true;
    case 1:
        *word = kDevelopmentPage0Word;
        return true;
    case 2:
        *word = uint32_t{savedWord[0]} | uint32_t{savedWord[1]} << 8 |
                uint32_t{savedWord[2]} << 16 | uint32_t{savedWord[3]} << 24;
        return true;
    default:
        return false;
    }
}

} // namespace orvel::hex
