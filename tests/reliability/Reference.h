// An independent model of what a download must leave in the target: the HEX file read into an
// image, the pages it marks, the page-0 checksum word and the page checksums. Written from the
// file format and the page rules alone, without any code of the library, so the checks can
// compare the two.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quill::reliability {

inline constexpr uint32_t kRefImageSize = 0x20000;
inline constexpr uint32_t kRefPageSize = 0x800;
inline constexpr uint32_t kRefPages = 64;
inline constexpr uint32_t kRefMaxRecords = 12000;
inline constexpr size_t kRefMaxToken = 519;

struct RefRecord {
    uint32_t address = 0;
    std::vector<uint8_t> data;
};

// What reading one HEX file amounts to.
struct RefImport {
    // The file holds something whose handling is the library's own choice (no end-of-file
    // record, more than 32 data bytes or 12000 records, a token beyond 519 characters, a
    // non-hex value character, an address beyond 24 bits). Then only "no success with a wrong
    // flash" can be checked, not whether the import succeeds.
    bool open = false;
    std::string openReason;
    bool reservedWordUsed = false; // the import must fail
    std::vector<RefRecord> records;
    std::array<bool, kRefPages> marked{};
    uint32_t importedBytes = 0;
    uint32_t highestAddress = 0;
    uint32_t addressOffset = 0;
    uint32_t pagesToErase = 0;
    uint32_t checksumFailures = 0; // damaged records, wrong checksums: the import must fail
    std::vector<uint8_t> image = std::vector<uint8_t>(kRefImageSize, 0xFF); // word moved aside
    std::array<uint8_t, 4> savedWord{0xFF, 0xFF, 0xFF, 0xFF};

    bool MustImport() const { return !open && !reservedWordUsed && checksumFailures == 0; }
};

namespace detail {

inline int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A field: up to `width` hex digits from `pos`; unreadable unless it starts with one.
inline bool Field(std::string_view token, size_t pos, size_t width, uint32_t* value) {
    if (pos >= token.size() || HexValue(token[pos]) < 0)
        return false;
    uint32_t v = 0;
    for (size_t i = pos; i < token.size() && i < pos + width && HexValue(token[i]) >= 0; ++i)
        v = v * 16 + static_cast<uint32_t>(HexValue(token[i]));
    *value = v;
    return true;
}

// Two characters that must both be hex digits.
inline bool Byte(std::string_view token, size_t pos, uint8_t* value) {
    if (pos + 1 >= token.size() || HexValue(token[pos]) < 0 || HexValue(token[pos + 1]) < 0)
        return false;
    *value = static_cast<uint8_t>(HexValue(token[pos]) * 16 + HexValue(token[pos + 1]));
    return true;
}

inline bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace detail

inline RefImport ReferenceImport(std::string_view text) {
    using detail::Byte;
    using detail::Field;
    RefImport r;
    const auto markOpen = [&r](const char* why) {
        if (!r.open)
            r.openReason = why;
        r.open = true;
    };
    bool ended = false;
    size_t at = 0;
    while (at < text.size() && !ended) {
        while (at < text.size() && detail::IsBlank(text[at]))
            ++at;
        const size_t from = at;
        while (at < text.size() && !detail::IsBlank(text[at]))
            ++at;
        if (at == from)
            break;
        const std::string_view token = text.substr(from, at - from);
        if (token.substr(0, 11) == ":00000001FF") {
            ended = true;
            break;
        }
        if (token.size() > kRefMaxToken) {
            markOpen("token longer than 519 characters");
            break;
        }
        // A whole record: ':', then hex pairs only (count, address, type, data, checksum), as
        // many as the count says, a known type with the length it needs and a sum of 0.
        // Anything else is damage that refuses the file.
        std::vector<uint8_t> bytes;
        bool whole = token[0] == ':' && token.size() % 2 == 1;
        for (size_t i = 1; whole && i < token.size(); i += 2) {
            uint8_t b = 0;
            whole = Byte(token, i, &b);
            bytes.push_back(b);
        }
        whole = whole && bytes.size() >= 5 && bytes.size() == 5u + bytes[0];
        if (!whole) {
            ++r.checksumFailures;
            continue;
        }
        const uint32_t count = bytes[0];
        const uint32_t address = uint32_t{bytes[1]} << 8 | bytes[2];
        const uint32_t type = bytes[3];
        uint32_t sum = 0;
        for (const uint8_t b : bytes)
            sum += b;
        static constexpr int kLength[6] = {-1, 0, 2, 4, 2, 4};
        if (type > 5 || (sum & 0xFF) != 0 ||
            (kLength[type] >= 0 && count != static_cast<uint32_t>(kLength[type]))) {
            ++r.checksumFailures;
            continue;
        }
        if (type == 1 || type == 3 || type == 5)
            continue; // nothing for the flash
        const std::vector<uint8_t> data(bytes.begin() + 4, bytes.end() - 1);
        if (type == 2 || type == 4) {
            const uint32_t value = uint32_t{data[0]} << 8 | data[1];
            r.addressOffset = type == 2 ? value * 16 : value * 65536;
            continue;
        }
        if (count > 32) {
            markOpen("more than 32 data bytes");
            break;
        }
        if (count == 0)
            continue;
        const uint64_t first = uint64_t{uint32_t(address + r.addressOffset)};
        const uint64_t last = first + count - 1;
        if (last > 0xFFFFFF) {
            markOpen("address beyond 24 bits");
            break;
        }
        if (r.records.size() == kRefMaxRecords) {
            markOpen("more than 12000 records");
            break;
        }
        r.records.push_back({static_cast<uint32_t>(first), data});
        for (uint64_t a : {first, last})
            if (a < kRefImageSize)
                r.marked[a / kRefPageSize] = true;
        r.importedBytes += count;
        r.highestAddress = std::max(r.highestAddress, static_cast<uint32_t>(last));
    }
    if (!ended)
        markOpen("no end-of-file record");

    for (bool m : r.marked)
        r.pagesToErase += m ? 1 : 0;
    // Records go in by the page of their first byte, pages ascending, file order within a page.
    for (uint32_t p = 0; p < kRefPages; ++p) {
        for (const RefRecord& rec : r.records) {
            if (rec.address / kRefPageSize != p)
                continue;
            for (size_t i = 0; i < rec.data.size(); ++i)
                if (rec.address + i < kRefImageSize)
                    r.image[rec.address + i] = rec.data[i];
        }
    }
    for (int i = 0; i < 4; ++i) {
        r.savedWord[i] = r.image[0x7FC + i];
        r.image[0x7FC + i] = 0xFF;
    }
    for (int i = 0; i < 4; ++i)
        r.reservedWordUsed = r.reservedWordUsed || r.image[0x7F8 + i] != 0xFF;
    return r;
}

// The 24-bit page-0 CRC, bit by bit: polynomial 0x800063, register 0xFFFFFF, each little-endian
// word of bytes 0x000..0x7FB fed from bit 31 down.
inline uint32_t ReferenceCrc(const uint8_t* page0) {
    uint32_t r = 0xFFFFFF;
    for (uint32_t at = 0; at < 0x7FC; at += 4) {
        const uint32_t w = uint32_t{page0[at]} | uint32_t{page0[at + 1]} << 8 |
                           uint32_t{page0[at + 2]} << 16 | uint32_t{page0[at + 3]} << 24;
        for (int bit = 31; bit >= 0; --bit) {
            const uint32_t f = ((r >> 23) ^ (w >> bit)) & 1;
            r = (r << 1) & 0xFFFFFF;
            if (f)
                r ^= 0x800063;
        }
    }
    return r;
}

// Sum of the 1024 little-endian 16-bit words of one page.
inline uint32_t ReferencePageSum(const uint8_t* page) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kRefPageSize; i += 2)
        sum += uint32_t{page[i]} | uint32_t{page[i + 1]} << 8;
    return sum;
}

// The image after the page-0 checksum word was put in for `choice`.
inline std::vector<uint8_t> WithPage0Word(const RefImport& r, int choice) {
    std::vector<uint8_t> image = r.image;
    uint8_t* word = image.data() + 0x7FC;
    uint32_t value = 0;
    switch (choice & 0xFF) {
    case 0:
        value = ReferenceCrc(image.data());
        break;
    case 1:
        value = 0x16400000;
        break;
    case 2:
        std::copy(r.savedWord.begin(), r.savedWord.end(), word);
        return image;
    default:
        return image;
    }
    for (int i = 0; i < 4; ++i)
        word[i] = static_cast<uint8_t>(value >> (8 * i));
    return image;
}

// The target's flash after a successful download of `r` onto a flash that held `before`: every
// marked page holds the image, page 0 with its checksum word; every other page is untouched
// (page 0 too when the file leaves it alone).
inline std::vector<uint8_t> ExpectedFlashAfter(const RefImport& r, int choice,
                                               const std::vector<uint8_t>& before) {
    const std::vector<uint8_t> image = WithPage0Word(r, choice);
    std::vector<uint8_t> flash = before;
    for (uint32_t p = 0; p < kRefPages; ++p) {
        if (r.marked[p])
            std::copy_n(image.begin() + p * kRefPageSize, kRefPageSize,
                        flash.begin() + p * kRefPageSize);
    }
    return flash;
}

// One Intel HEX record with its checksum (or a wrong one), in upper or lower case.
inline std::string HexLine(uint8_t type, uint16_t address, const std::vector<uint8_t>& data,
                           bool lowerCase = false, bool wrongChecksum = false) {
    std::vector<uint8_t> body{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address), type};
    body.insert(body.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : body)
        sum = static_cast<uint8_t>(sum + b);
    body.push_back(static_cast<uint8_t>(-sum + (wrongChecksum ? 1 : 0)));
    static constexpr char kUpper[] = "0123456789ABCDEF";
    static constexpr char kLower[] = "0123456789abcdef";
    const char* digits = lowerCase ? kLower : kUpper;
    std::string out = ":";
    for (uint8_t b : body) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

} // namespace quill::reliability
