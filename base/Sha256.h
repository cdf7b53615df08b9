// SHA-256, for the fingerprint of an input file in the run record: through nettle on POSIX,
// loaded at the first hash so that the many runs that hash nothing never map it; through the
// system's CNG (bcrypt) on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quill::base {

struct Sha256Calls;

class Sha256 {
  public:
    using Digest = std::array<uint8_t, 32>;

    // Whether hashes can be had; why not, naming the package to install, in `why`. Without it an
    // Sha256 hashes nothing and Of() is empty.
    static bool Available(std::string* why);

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void Reset();
    void Update(const void* data, size_t size);
    void Update(std::string_view text) { Update(text.data(), text.size()); }
    // Ends the message; the object must be Reset before it takes another.
    Digest Finish();

    // Lower-case hexadecimal, 64 characters.
    static std::string Hex(const Digest& digest);
    static std::string Of(std::string_view text);

  private:
    const Sha256Calls* calls_ = nullptr;
    // The engine's state: nettle's context, or the system's hash object.
    alignas(16) unsigned char state_[256] = {};
};

} // namespace quill::base
