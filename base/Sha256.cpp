/*
 * Writes digests as text and hashes a whole text in one call, on top of the engine chosen per
 * system.
 */
#include "base/Sha256.h"

namespace quill::base {

std::string Sha256::Hex(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const uint8_t byte : digest) {
        // High half first: 0xAF becomes "af".
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xF]);
    }
    return out;
}

std::string Sha256::Of(std::string_view text) {
    Sha256 sha;
    if (sha.calls_ == nullptr) {
        return {}; // no hash to be had on this system
    }
    sha.Update(text);
    return Hex(sha.Finish());
}

} // namespace quill::base
