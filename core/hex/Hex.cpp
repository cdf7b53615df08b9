#include "hex/Hex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace orvel::hex {
namespace {

constexpr std::string_view kEndOfFile = ":00000001FF";
constexpr uint32_t kMaxAddress24 = 0xFFFFFF;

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

// The cast matters where char is signed: a byte from 0x80 up would otherwise be a negative index.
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

// Parses a last token that no white space followed, so a file may end right after its end-of-file
// record. Empty input gives NoEndOfFile.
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

} // namespace orvel::hex
