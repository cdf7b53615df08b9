// SHA-256 (FIPS 180-4), for the fingerprint of a HEX file in the run record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quill::runs {

class Sha256 {
  public:
    using Digest = std::array<uint8_t, 32>;

    Sha256() { Reset(); }
    void Reset();
    void Update(const void* data, size_t size);
    void Update(std::string_view text) { Update(text.data(), text.size()); }
    // Ends the message; the object must be Reset before it takes another.
    Digest Finish();

    // Lower-case hexadecimal, 64 characters.
    static std::string Hex(const Digest& digest);
    static std::string Of(std::string_view text);

  private:
    void Block(const uint8_t* block);

    std::array<uint32_t, 8> state_{};
    std::array<uint8_t, 64> buffer_{};
    size_t buffered_ = 0;
    uint64_t totalBytes_ = 0;
};

} // namespace quill::runs
