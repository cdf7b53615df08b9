#include "runs/Sha256.h"

namespace quill::runs {

void Sha256::Reset() {
    sha256_init(&context_);
}

void Sha256::Update(const void* data, size_t size) {
    sha256_update(&context_, size, static_cast<const uint8_t*>(data));
}

Sha256::Digest Sha256::Finish() {
    Digest digest{};
    // nettle starts the context afresh after the digest; Reset stays the caller's word for it.
    sha256_digest(&context_, digest.size(), digest.data());
    return digest;
}

std::string Sha256::Hex(const Digest& digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (const uint8_t byte : digest) {
        // High half first: 0xA7 gives "a", then "7".
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0xF]);
    }
    return out;
}

std::string Sha256::Of(std::string_view text) {
    Sha256 sha;
    sha.Update(text);
    return Hex(sha.Finish());
}

} // namespace quill::runs
