// Small Intel HEX files for tests, and the image a download of one must leave in the target.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quill::test {

inline std::string HexRecord(uint8_t type, uint16_t address, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> body{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                              static_cast<uint8_t>(address), type};
    body.insert(body.end(), data.begin(), data.end());
    uint8_t sum = 0;
    for (uint8_t b : body) {
        sum = static_cast<uint8_t>(sum + b);
    }
    body.push_back(static_cast<uint8_t>(-sum));
    std::string out = ":";
    char hex[3];
    for (uint8_t b : body) {
        std::snprintf(hex, sizeof hex, "%02X", b);
        out += hex;
    }
    return out;
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The 128 KiB flash a download of `path` leaves, given the page-0 word comes from the file:
// data and extended linear address records applied in file order, the rest erased.
inline std::vector<uint8_t> ExpectedFlash(const std::string& path) {
    std::vector<uint8_t> flash(0x20000, 0xFF);
    std::ifstream in(path);
    std::string token;
    uint32_t offset = 0;
    while (in >> token) {
        if (token.rfind(":00000001FF", 0) == 0) {
            break;
        }
        auto byte = [&](size_t pos) {
            return static_cast<uint8_t>(std::stoul(token.substr(pos, 2), nullptr, 16));
        };
        const uint8_t count = byte(1);
        const uint32_t address = (uint32_t{byte(3)} << 8) | byte(5);
        const uint8_t type = byte(7);
        if (type == 0x04) {
            offset = ((uint32_t{byte(9)} << 8) | byte(11)) << 16;
        } else if (type == 0x00) {
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t at = offset + address + i;
                if (at < flash.size()) {
                    flash[at] = byte(9 + 2 * i);
                }
            }
        }
    }
    return flash;
}

// A 64-page image: every page full, the reserved word erased. Returns the file's text.
inline std::string FullImageHex() {
    std::string text;
    uint32_t state = 12345;
    for (uint16_t segment = 0; segment < 2; ++segment) {
        text += HexRecord(4, 0, {0, static_cast<uint8_t>(segment)}) + "\n";
        for (uint32_t a = 0; a < 0x10000; a += 32) {
            std::vector<uint8_t> data(32);
            for (uint8_t& b : data) {
                state = state * 1103515245u + 12345u;
                b = static_cast<uint8_t>(state >> 16);
            }
            if (segment == 0 && a == 0x7E0) {
                std::fill(data.begin() + 24, data.end(), uint8_t{0xFF});
            }
            text += HexRecord(0, static_cast<uint16_t>(a), data) + "\n";
        }
    }
    return text + ":00000001FF\n";
}

} // namespace quill::test
