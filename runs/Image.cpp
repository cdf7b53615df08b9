#include "runs/Image.h"

#include "runs/Sha256.h"

#include <algorithm>
#include <memory>

namespace quill::runs {

namespace hex = orvel::hex;

void ProgrammedImage(const hex::Firmware& firmware, int32_t checksumMode, FlashBytes& out) {
    out.fill(0xFF);
    const uint64_t pages = firmware.figures.pages;
    for (uint32_t page = 0; page < hex::kPageCount; ++page) {
        if (((pages >> page) & 1) != 0) {
            const size_t at = size_t{page} * hex::kPageSize;
            std::copy_n(firmware.image.begin() + static_cast<std::ptrdiff_t>(at), hex::kPageSize,
                        out.begin() + static_cast<std::ptrdiff_t>(at));
        }
    }
    uint8_t* word = out.data() + hex::kPage0WordOffset;
    // The import sets the file's word aside and programs 0xFF in its place.
    std::array<uint8_t, 4> saved{};
    hex::SetPage0WordAside(out.data(), saved);
    uint32_t value = 0;
    if ((pages & 1) != 0 && checksumMode >= 0 &&
        hex::Page0Word(out.data(), saved, static_cast<uint32_t>(checksumMode), &value)) {
        for (int i = 0; i < 4; ++i) {
            word[i] = static_cast<uint8_t>(value >> (8 * i));
        }
    }
}

std::string ImageSha256(const hex::Firmware& firmware, int32_t checksumMode) {
    std::string why;
    if (!Sha256::Available(&why)) {
        return {};
    }
    const auto bytes = std::make_unique<FlashBytes>();
    ProgrammedImage(firmware, checksumMode, *bytes);
    return Sha256::Of(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

} // namespace quill::runs
