/*
 * Computes SHA-256 with nettle, whose functions are reached through a table of pointers filled at
 * run time. Each Sha256 keeps its own context inside state_, while the table is shared. Without
 * the library calls_ is null, and Reset and Update do nothing.
 */
#include "base/Sha256.h"

#include "base/Loader.h"

#include <nettle/sha2.h>

#include <new>

namespace quill::base {

// The signatures must match nettle's own, since a function looked up by name is not checked by the
// compiler. The length comes before the data.
struct Sha256Calls {
    void (*init)(sha256_ctx*);
    void (*update)(sha256_ctx*, size_t, const uint8_t*);
    void (*digest)(sha256_ctx*, size_t, uint8_t*);
};

namespace {

// The static table is built at the first call, and later calls use the same one.
const Sha256Calls* LoadNettle(std::string* why) {
    // The names behind nettle's macros sha256_init, sha256_update and sha256_digest.
    static const CallTable<Sha256Calls> table({"libnettle.so.8", "libnettle-8.dll"},
                                              "the nettle library", "libnettle8",
                                              [](Loader& lib, Sha256Calls& c) {
                                                  lib.Take(c.init, "nettle_sha256_init");
                                                  lib.Take(c.update, "nettle_sha256_update");
                                                  lib.Take(c.digest, "nettle_sha256_digest");
                                              });
    return table.Get(why);
}

sha256_ctx* Context(unsigned char* state) {
    return std::launder(reinterpret_cast<sha256_ctx*>(state));
}

} // namespace

bool Sha256::Available(std::string* why) {
    return LoadNettle(why) != nullptr;
}

Sha256::Sha256() {
    std::string ignored;
    calls_ = LoadNettle(&ignored);
    // The context lives in the object's own bytes, so a nettle whose context outgrew them must
    // fail to compile.
    static_assert(sizeof(sha256_ctx) <= sizeof state_ && alignof(sha256_ctx) <= 16);
    // Starts the context's lifetime in the raw bytes, which Context() relies on.
    new (state_) sha256_ctx{};
    Reset();
}

Sha256::~Sha256() = default;

void Sha256::Reset() {
    if (calls_ != nullptr) {
        calls_->init(Context(state_));
    }
}

void Sha256::Update(const void* data, size_t size) {
    if (calls_ != nullptr) {
        calls_->update(Context(state_), size, static_cast<const uint8_t*>(data));
    }
}

// Without the library the digest is all zeros, which is why Of() checks calls_ first.
Sha256::Digest Sha256::Finish() {
    Digest digest{};
    // nettle starts the context afresh after the digest; Reset stays the caller's word for it.
    if (calls_ != nullptr) {
        calls_->digest(Context(state_), digest.size(), digest.data());
    }
    return digest;
}

} // namespace quill::base
