// The flash image's storage, the page checksum and the page-0 checksum word.
#include "flash/Image.h"

#include <algorithm>

namespace orvel {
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

void Blank(FlashState& f) {
    f.FlashImage.fill(0xFF);
    f.SavedPage0Word.fill(0xFF);
    for (uint32_t n = 0; n < kPageCount; ++n)
        f.PageTable[n] = PageEntry{0, static_cast<uint8_t>(n), 0};
}

} // namespace

FlashState& Flash() {
    // Static storage, zero at load; the image starts out erased.
    static FlashState state;
    static const bool blanked = (Blank(state), true);
    (void)blanked;
    return state;
}

void ResetFlashState() {
    FlashState& f = Flash();
    Blank(f);
    std::fill(f.RecordTable.begin(), f.RecordTable.end(), RecordEntry{});
    f.RecordCount = 0;
    f.ImportedBytes = 0;
    f.HighestAddress = 0;
    f.AddressOffset = 0;
    f.PagesToErase = 0;
    f.Page0Erased = 0;
}

uint32_t PageChecksum(uint32_t page) {
    const uint8_t* p = Flash().FlashImage.data() + size_t{page % kPageCount} * kPageSize;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kPageSize; i += 2)
        sum += uint32_t{p[i]} | uint32_t{p[i + 1]} << 8;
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

void SetPage0Word(uint8_t choice) {
    FlashState& f = Flash();
    uint8_t* word = f.FlashImage.data() + kPage0WordOffset;
    uint32_t value = 0;
    switch (choice) {
    case 0:
        value = Page0Crc(f.FlashImage.data());
        break;
    case 1:
        value = kDevelopmentPage0Word;
        break;
    case 2:
        std::copy(f.SavedPage0Word.begin(), f.SavedPage0Word.end(), word);
        return;
    default:
        return;
    }
    for (int i = 0; i < 4; ++i)
        word[i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace orvel
