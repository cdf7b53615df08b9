// Motorola S-records: one record per line, "S", the type digit, then hex pairs: the count of the
// bytes that follow (address, data, checksum), the address, the data, and the ones' complement of
// the sum of them all.
#include "hex/Firmware.h"

#include "hex/Place.h"

#include <array>
#include <string>
#include <utility>

namespace orvel::hex {
namespace {

constexpr std::array<int16_t, 256> MakeHexTable() {
    std::array<int16_t, 256> table{};
    for (auto& v : table)
        v = -1;
    for (int c = '0'; c <= '9'; ++c)
        table[c] = static_cast<int16_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c)
        table[c] = static_cast<int16_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c)
        table[c] = static_cast<int16_t>(c - 'a' + 10);
    return table;
}
constexpr std::array<int16_t, 256> kHexDigit = MakeHexTable();

bool IsSpace(uint8_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A hex pair, or -1.
int Pair(const uint8_t* at) {
    const int hi = kHexDigit[at[0]];
    const int lo = kHexDigit[at[1]];
    return (hi | lo) < 0 ? -1 : hi * 16 + lo;
}

// Address bytes of each record type; 0 for a type that does not exist (S4).
constexpr uint32_t kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

// Decodes `count` hex pairs into `fields` and adds them to the count's sum; false at the first
// character that is not a hex digit.
bool Decode(const uint8_t* at, uint32_t count, uint8_t* fields, uint32_t* sum) {
    uint32_t total = count;
    for (uint32_t k = 0; k < count; ++k) {
        const int b = Pair(at + 2 * k);
        if (b < 0)
            return false;
        fields[k] = static_cast<uint8_t>(b);
        total += static_cast<uint32_t>(b);
    }
    *sum = total;
    return true;
}

// What is wrong with a token of `length` characters that is no sound record.
std::pair<Refusal, std::string> Diagnose(const uint8_t* t, size_t length) {
    using place::Text;
    if (t[0] != 'S')
        return {Refusal::SRecordMalformed, "not an S-record"};
    if (length < 4)
        return {Refusal::ChecksumFailure, "record cut off"};
    const uint32_t type = static_cast<uint32_t>(t[1] - '0');
    if (type > 9 || kAddressBytes[type] == 0)
        return {Refusal::SRecordMalformed,
                Text("unknown record type S%c", static_cast<char>(t[1]))};
    const int count = Pair(t + 2);
    if (count < 0)
        return {Refusal::SRecordMalformed, "non-hex character"};
    if (static_cast<uint32_t>(count) < kAddressBytes[type] + 1)
        return {Refusal::SRecordMalformed,
                Text("count %d too small for an S%u record", count, type)};
    const size_t want = 4 + 2 * static_cast<size_t>(count);
    if (length < want)
        return {Refusal::ChecksumFailure, "record cut off"};
    if (length > want)
        return {Refusal::SRecordMalformed,
                Text("%zu characters after the checksum", length - want)};
    return {Refusal::SRecordMalformed, "non-hex character"};
}

} // namespace

void ReadSRecord(const uint8_t* bytes, size_t size, Firmware& out) {
    using place::Refuse;
    using place::Text;
    place::Start(out, Format::SRecord);
    if (size == 0) {
        Refuse(out, Refusal::EmptyFile, "0 bytes");
        return;
    }
    uint32_t line = 1;
    uint32_t dataRecords = 0;
    std::array<uint8_t, 255> fields; // address, data and checksum of one record
    size_t i = 0;
    for (;;) {
        while (i < size && IsSpace(bytes[i])) {
            line += bytes[i] == '\n';
            ++i;
        }
        if (i == size) {
            Refuse(out, Refusal::NoTermination,
                   Text("%u data records and no S7, S8 or S9 record after them", dataRecords));
            return;
        }
        // A sound record's count says where it ends: read it without looking for the end first.
        const uint8_t* t = bytes + i;
        const size_t left = size - i;
        const uint32_t type = left >= 2 ? static_cast<uint32_t>(t[1] - '0') : 10;
        const int count = left >= 4 ? Pair(t + 2) : -1;
        const uint32_t addressBytes = type <= 9 ? kAddressBytes[type] : 0;
        const size_t want = 4 + 2 * static_cast<size_t>(count < 0 ? 0 : count);
        uint32_t sum = 0;
        const bool sound = t[0] == 'S' && addressBytes != 0 && count >= 0 &&
                           static_cast<uint32_t>(count) >= addressBytes + 1 && left >= want &&
                           (left == want || IsSpace(t[want])) &&
                           Decode(t + 4, static_cast<uint32_t>(count), fields.data(), &sum);
        if (!sound) {
            size_t end = i;
            while (end < size && !IsSpace(bytes[end]))
                ++end;
            const auto [refusal, detail] = Diagnose(t, end - i);
            Refuse(out, refusal, Text("in line %u: ", line) + detail);
            return;
        }
        i += want;
        if ((sum & 0xFF) != 0xFF) {
            Refuse(out, Refusal::ChecksumFailure, Text("in line %u", line));
            return;
        }
        uint32_t address = 0;
        for (uint32_t k = 0; k < addressBytes; ++k)
            address = address << 8 | fields[k];
        const uint8_t* data = fields.data() + addressBytes;
        const uint32_t n = static_cast<uint32_t>(count) - addressBytes - 1;

        switch (type) {
        case 1:
        case 2:
        case 3: {
            ++dataRecords;
            out.figures.recordCount = dataRecords;
            if (n == 0)
                break;
            if (address >= kImageSize || n > kImageSize - address) {
                Refuse(out, Refusal::BeyondFlash,
                       Text("in line %u: 0x%08X-0x%08llX", line, address,
                            static_cast<unsigned long long>(address) + (n - 1)));
                return;
            }
            uint32_t first = 0;
            if (place::AnyPresent(out, address, n, &first)) {
                Refuse(out, Refusal::Overlap,
                       Text("in line %u: 0x%05X was given by an earlier record", line, first));
                return;
            }
            place::Put(out, address, data, n);
            break;
        }
        case 5:
        case 6:
            if (address != dataRecords) {
                Refuse(out, Refusal::SRecordCount,
                       Text("in line %u: S%u counts %u data records, %u come before it", line, type,
                            address, dataRecords));
                return;
            }
            break;
        case 7:
        case 8:
        case 9:
            // The end: nothing after it is read, as after an Intel HEX end-of-file record.
            out.hasEntry = true;
            out.entry = address;
            place::Finish(out);
            return;
        default: // S0: the header, a name for people
            break;
        }
    }
}

} // namespace orvel::hex
