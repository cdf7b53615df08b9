// SHA-256 through nettle, for the fingerprint of an input file in the run record. nettle is
// loaded at the first hash, so the many runs that hash nothing (info without --record, history)
// never map it nor bind its symbols.
#pragma once

#include <nettle/sha2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quill::runs {

struct NettleCalls;

class Sha256 {
  public:
    using Digest = std::array<uint8_t, SHA256_DIGEST_SIZE>;

    // Whether nettle can be loaded; why not, naming its Debian package, in `why`. Without it an
    // Sha256 hashes nothing and Of() is empty.
    static bool Available(std::string* why);

    Sha256();
    void Reset();
    void Update(const void* data, size_t size);
    void Update(std::string_view text) { Update(text.data(), text.size()); }
    // Ends the message; the object must be Reset before it takes another.
    Digest Finish();

    // Lower-case hexadecimal, 64 characters.
    static std::string Hex(const Digest& digest);
    static std::string Of(std::string_view text);

  private:
    const NettleCalls* calls_;
    sha256_ctx context_{};
};

} // namespace quill::runs
