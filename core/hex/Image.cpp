// The image the records make, the pages' sums and the page-0 checksum word.
#include "hex/Hex.h"

#include <algorithm>
#include <cstring>

namespace orvel::hex {
namespace {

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
