// The flash image's storage, and its page checksum and page-0 checksum word.
#include "flash/Image.h"

#include <algorithm>

namespace orvel {
namespace {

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
    return hex::PageSum(Flash().FlashImage.data() + size_t{page % kPageCount} * kPageSize);
}

void SetPage0Word(uint8_t choice) {
    FlashState& f = Flash();
    uint32_t value = 0;
    if (!hex::Page0Word(f.FlashImage.data(), f.SavedPage0Word, choice, &value))
        return;
    uint8_t* word = f.FlashImage.data() + kPage0WordOffset;
    for (int i = 0; i < 4; ++i)
        word[i] = static_cast<uint8_t>(value >> (8 * i));
}

} // namespace orvel
