// Motorola S-records: one record per line, "S", the type digit, then hex pairs: the count of the
// bytes that follow (address, data, checksum), the address, the data, and the ones' complement of
// the sum of them all.
#include "hex/Firmware.h"

#include "hex/Place.h"

#include <array>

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
        size_t end = i;
        while (end < size && !IsSpace(bytes[end]))
            ++end;
        const uint8_t* t = bytes + i;
        const size_t length = end - i;
        i = end;

        if (t[0] != 'S') {
            Refuse(out, Refusal::SRecordMalformed, Text("line %u: not an S-record", line));
            return;
        }
        if (length < 4) {
            Refuse(out, Refusal::ChecksumFailure, Text("line %u: record cut off", line));
            return;
        }
        const uint32_t type = static_cast<uint32_t>(t[1] - '0');
        if (type > 9 || kAddressBytes[type] == 0) {
            Refuse(out, Refusal::SRecordMalformed,
                   Text("line %u: unknown record type S%c", line, static_cast<char>(t[1])));
            return;
        }
        const int count = Pair(t + 2);
        if (count < 0) {
            Refuse(out, Refusal::SRecordMalformed, Text("line %u: non-hex character", line));
            return;
        }
        const uint32_t addressBytes = kAddressBytes[type];
        if (static_cast<uint32_t>(count) < addressBytes + 1) {
            Refuse(out, Refusal::SRecordMalformed,
                   Text("line %u: count %d too small for an S%u record", line, count, type));
            return;
        }
        const size_t want = 4 + 2 * static_cast<size_t>(count);
        if (length < want) {
            Refuse(out, Refusal::ChecksumFailure, Text("line %u: record cut off", line));
            return;
        }
        if (length > want) {
            Refuse(out, Refusal::SRecordMalformed,
                   Text("line %u: %zu characters after the checksum", line, length - want));
            return;
        }
        uint32_t sum = static_cast<uint32_t>(count);
        for (int k = 0; k < count; ++k) {
            const int b = Pair(t + 4 + 2 * k);
            if (b < 0) {
                Refuse(out, Refusal::SRecordMalformed, Text("line %u: non-hex character", line));
                return;
            }
            fields[static_cast<size_t>(k)] = static_cast<uint8_t>(b);
            sum += static_cast<uint32_t>(b);
        }
        if ((sum & 0xFF) != 0xFF) {
            Refuse(out, Refusal::ChecksumFailure, Text("line %u", line));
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
                       Text("line %u: 0x%08X-0x%08llX", line, address,
                            static_cast<unsigned long long>(address) + (n - 1)));
                return;
            }
            uint32_t first = 0;
            if (place::AnyPresent(out, address, n, &first)) {
                Refuse(out, Refusal::Overlap,
                       Text("line %u: 0x%05X was given by an earlier record", line, first));
                return;
            }
            place::Put(out, address, data, n);
            break;
        }
        case 5:
        case 6:
            if (address != dataRecords) {
                Refuse(out, Refusal::SRecordCount,
                       Text("line %u: S%u counts %u data records, %u come before it", line, type,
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
