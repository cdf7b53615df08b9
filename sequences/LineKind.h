// The kinds of status lines and the colours they are drawn in (0x00BBGGRR, red in the low byte).
#pragma once

#include <cstdint>

namespace quill {

enum class LineKind : int { Plain = 0, Success = 1, Error = 2 };

constexpr uint32_t Rgb(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint32_t>(r) | (static_cast<uint32_t>(g) << 8) |
           (static_cast<uint32_t>(b) << 16);
}

inline constexpr uint32_t kPlainColour = Rgb(0, 0, 0);
inline constexpr uint32_t kSuccessColour = Rgb(0, 128, 0);
inline constexpr uint32_t kErrorColour = Rgb(228, 0, 0);

// With colouring off every line is black.
constexpr uint32_t LineColour(LineKind kind, bool colouring) {
    if (!colouring) {
        return kPlainColour;
    }
    switch (kind) {
    case LineKind::Success:
        return kSuccessColour;
    case LineKind::Error:
        return kErrorColour;
    case LineKind::Plain:
        break;
    }
    return kPlainColour;
}

} // namespace quill
