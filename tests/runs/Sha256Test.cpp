// SHA-256 against the FIPS 180-4 examples and digests of the padding boundaries.
#include "runs/Sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace quill::runs {
namespace {

// Hashes a table of messages with known digests, first in one call to Of, then through Update in
// pieces of several sizes ended by Finish, and last on an object reused after Reset. The one-shot
// and piecewise tests share the table, so a new row is tried both ways unless it is longer than
// 1000 bytes.
struct Vector {
    std::string message;
    const char* digest;
};

std::string As(size_t count) {
    return std::string(count, 'a');
}

// Padding adds at least nine bytes, one marker and an eight-byte length: 55 + 9 = 64 fills one
// block, 56 + 9 = 65 needs a second, and 119 and 120 repeat this one block later.
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnop"
     "qrsmnopqrstnopqrstu",
     "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    // Around the padding boundaries: the length fits in the last block or needs one more.
    {As(55), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {As(56), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {As(63), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {As(64), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {As(119), "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {As(120), "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    {As(1000000), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256Test, KnownDigests) {
    for (const Vector& v : kVectors) {
        EXPECT_EQ(Sha256::Of(v.message), v.digest) << "message of " << v.message.size() << " bytes";
    }
}

TEST(Sha256Test, PiecesGiveTheDigestOfTheWhole) {
    // Pieces that straddle the 64-byte blocks in every way the buffer can be caught.
    for (const Vector& v : kVectors) {
        // Leaves out the million-byte message, which would take a million Update calls at piece
        // size 1.
        if (v.message.size() > 1000) {
            continue;
        }
        for (size_t piece : {1u, 3u, 63u, 64u, 65u}) {
            Sha256 sha;
            // The empty message skips this loop, so Finish must also work with no Update before
            // it. The last piece may be short because substr stops at the end: 120 bytes in pieces
            // of 63 arrive as 63 and 57.
            for (size_t at = 0; at < v.message.size(); at += piece) {
                sha.Update(std::string_view(v.message).substr(at, piece));
            }
            EXPECT_EQ(Sha256::Hex(sha.Finish()), v.digest)
                << v.message.size() << " bytes in pieces of " << piece;
        }
    }
}

TEST(Sha256Test, ResetStartsANewMessage) {
    Sha256 sha;
    sha.Update("something else");
    sha.Finish();
    // Reset follows a finished digest here; any state or length left from the first message would
    // change the digest of "abc".
    sha.Reset();
    sha.Update("abc");
    EXPECT_EQ(Sha256::Hex(sha.Finish()),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
} // namespace quill::runs
