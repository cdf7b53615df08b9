/*
 * Computes SHA-256 through CNG, with one algorithm provider shared by the process and a hash
 * object per Sha256. state_ holds only that object's handle, and null there means there is nothing
 * to hash into: Update then does nothing and Finish gives zeros. Reset makes the object; Finish
 * and the destructor destroy it.
 */
#include "base/Sha256.h"

#include "base/WideText_windows.h"

#include <bcrypt.h>

#include <cstring>

namespace quill::base {

struct Sha256Calls {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
};

namespace {

// The provider is opened once, at the first call, and stays open as long as the process. A failure
// is remembered too and not tried again.
const Sha256Calls* System() {
    static const Sha256Calls calls = [] {
        Sha256Calls opened;
        if (::BCryptOpenAlgorithmProvider(&opened.algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0) !=
            0)
            opened.algorithm = nullptr;
        return opened;
    }();
    return calls.algorithm != nullptr ? &calls : nullptr;
}

// state_ starts zeroed, so the handle reads as null before the first Reset.
BCRYPT_HASH_HANDLE& HashOf(unsigned char* state) {
    static_assert(sizeof(BCRYPT_HASH_HANDLE) <= 256);
    return *reinterpret_cast<BCRYPT_HASH_HANDLE*>(state);
}

} // namespace

bool Sha256::Available(std::string* why) {
    if (System() != nullptr)
        return true;
    *why = "the system's SHA-256 (bcrypt) cannot be had";
    return false;
}

Sha256::Sha256() {
    calls_ = System();
    Reset();
}

Sha256::~Sha256() {
    if (HashOf(state_) != nullptr)
        ::BCryptDestroyHash(HashOf(state_));
}

void Sha256::Reset() {
    if (calls_ == nullptr)
        return;
    // A message given up halfway still has its object, which would leak if merely overwritten.
    if (HashOf(state_) != nullptr)
        ::BCryptDestroyHash(HashOf(state_));
    BCRYPT_HASH_HANDLE hash = nullptr;
    // With no buffer given, CNG allocates the object's memory itself and frees it on destroy.
    if (::BCryptCreateHash(calls_->algorithm, &hash, nullptr, 0, nullptr, 0, 0) != 0)
        hash = nullptr;
    HashOf(state_) = hash;
}

void Sha256::Update(const void* data, size_t size) {
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    while (HashOf(state_) != nullptr && size > 0) {
        // The length is a 32-bit ULONG, so data goes in parts of at most 1 GiB: 2.5 GiB takes
        // three calls.
        const ULONG part = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        ::BCryptHashData(HashOf(state_), bytes, part, 0);
        bytes += part;
        size -= part;
    }
}

Sha256::Digest Sha256::Finish() {
    Digest digest{};
    if (HashOf(state_) != nullptr) {
        ::BCryptFinishHash(HashOf(state_), digest.data(), static_cast<ULONG>(digest.size()), 0);
        ::BCryptDestroyHash(HashOf(state_));
        // A finished object takes no more data; null keeps Update off it and the destructor from
        // destroying it twice.
        HashOf(state_) = nullptr;
    }
    return digest;
}

} // namespace quill::base
