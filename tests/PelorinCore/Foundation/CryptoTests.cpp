/*
 * Pins SHA-256 and HMAC-SHA-256 to known digests, then uses the one-shot digest as the measure for
 * the other ways of hashing: pieces fed to a hasher, a file read in blocks, and a pipeline that
 * takes over a hasher already started. Small checks of comparison, digest shape and random bytes
 * stand in between.
 */
#include "PelorinCore/Foundation/Crypto.h"
#include "PelorinCore/Foundation/PipelinedSha256.h"
#include "Platform/Files/FileSystemError.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace pelorin;
using namespace pelorin::crypto;

TEST(Crypto, Sha256KnownVectors) {
    EXPECT_EQ(sha256Hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Incremental updates in odd pieces give the one-shot digest.
    Sha256 h;
    h.update(std::string_view("a"));
    // An empty piece in the middle must leave the running state as it was.
    h.update(std::string_view(""));
    h.update(std::string_view("bc"));
    EXPECT_EQ(h.finishHex(), sha256Hex(std::string_view("abc")));
}

TEST(Crypto, Sha256OfFileMatchesBytesAcrossBlockBoundary) {
    test::TempDir dir;
    const auto path = dir.path() / "blob";
    // Around the one-mebibyte read buffer, and files smaller than it, which
    // are read through a buffer of their own size.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{4096}, (size_t{1} << 20) - 1, size_t{1} << 20,
                              (size_t{1} << 20) + 1, (size_t{1} << 20) + 17}) {
        std::string bytes(size, '\0');
        // Neighbouring bytes differ, so a byte skipped, repeated or moved at a block's edge
        // changes the digest.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + 7);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_EQ(sha256HexOfFile(path), sha256Hex(bytes)) << size << " bytes";
    }
    // A file that cannot be opened must throw, not pass for an empty one, whose digest is a valid
    // value.
    EXPECT_THROW(sha256HexOfFile(dir.path() / "missing"), FileSystemError);
}

TEST(Crypto, HmacSha256Rfc4231Vectors) {
    const std::vector<uint8_t> key1(20, 0x0b);
    EXPECT_EQ(hmacSha256Hex(key1, bytesOf("Hi There")),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hmacSha256Hex(bytesOf("Jefe"), bytesOf("what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // An empty key and message are valid inputs, not errors.
    EXPECT_EQ(hmacSha256Hex({}, {}), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, ConstantTimeEqualAndDigestShape) {
    EXPECT_TRUE(constantTimeEqual(std::string_view("abc"), std::string_view("abc")));
    EXPECT_FALSE(constantTimeEqual(std::string_view("abc"), std::string_view("abd")));
    // Different lengths are simply unequal, even when one text begins with the other.
    EXPECT_FALSE(constantTimeEqual(std::string_view("abc"), std::string_view("abcd")));
    EXPECT_TRUE(constantTimeEqual(std::string_view(""), std::string_view("")));

    EXPECT_TRUE(isLowercaseSha256Hex(sha256Hex(std::string_view("x"))));
    // Each of these breaks one rule: lowercase letters, a length of 64, hexadecimal digits only.
    EXPECT_FALSE(isLowercaseSha256Hex(std::string(64, 'A')));
    EXPECT_FALSE(isLowercaseSha256Hex(std::string(63, 'a')));
    EXPECT_FALSE(isLowercaseSha256Hex(std::string(64, 'g')));
    EXPECT_EQ(randomBytes(32).size(), 32u);
    // Two draws of 16 bytes agree by chance once in 2^128, so an equal pair means the source
    // repeats itself.
    EXPECT_NE(randomBytes(16), randomBytes(16));
}

// The pipelined digest equals the one-shot digest of the same bytes, however
// they are cut, handed over (copied or borrowed) and continued.
TEST(Crypto, PipelinedSha256MatchesTheOneShotDigest) {
    // The 17 extra bytes leave a short last piece: in 1 MiB pieces, three full ones and one of 17
    // bytes.
    std::vector<uint8_t> bytes(3 * 1024 * 1024 + 17);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 11);
    const std::string expected = crypto::sha256Hex(bytes);
    using First = crypto::PipelinedSha256::FirstPiece;
    struct Case {
        const char* what;
        size_t pieceBytes;
        bool borrow;
        size_t hashedBefore; // bytes hashed before the pipeline starts
        First first = First::hashedHere;
    };
    // A piece size of 4 MiB is more than the data holds, so the loop below cuts it down and hands
    // over a single piece.
    const Case cases[] = {
        {"copied 1 MiB pieces", 1 << 20, false, 0},
        {"borrowed 1 MiB pieces", 1 << 20, true, 0},
        {"copied odd pieces, more than the queue holds", 65'537, false, 0},
        {"borrowed odd pieces", 65'537, true, 0},
        {"continued after 1000 bytes", 1 << 20, true, 1000},
        {"the whole in one piece, hashed by the caller", 4 << 20, false, 0},
        {"one borrowed piece after 1000 bytes", 4 << 20, true, 1000},
        {"copied 1 MiB pieces, the first one queued too", 1 << 20, false, 0, First::queued},
        {"the whole in one queued piece after 1000 bytes", 4 << 20, false, 1000, First::queued},
    };
    for (const auto& c : cases) {
        crypto::Sha256 started;
        started.update(std::span(bytes).first(c.hashedBefore));
        // The pipeline takes the hasher's state with it, so the loop must go on at hashedBefore,
        // and each row needs a new hasher.
        crypto::PipelinedSha256 pipeline(std::move(started), c.first);
        for (size_t at = c.hashedBefore; at < bytes.size(); at += c.pieceBytes) {
            const auto piece = std::span(bytes).subspan(at, std::min(c.pieceBytes, bytes.size() - at));
            // hash() works on the caller's bytes, so wait() follows before the caller moves on;
            // update() copies them and needs no wait.
            if (c.borrow) {
                pipeline.hash(piece);
                pipeline.wait();
            } else {
                pipeline.update(piece);
            }
        }
        // An empty piece after the last one must neither change the digest nor upset the finish.
        pipeline.update({});
        EXPECT_EQ(pipeline.finishHex(), expected) << c.what;
    }
    // Nothing handed over: the digest of nothing, and no hang on the way out.
    EXPECT_EQ(crypto::PipelinedSha256().finishHex(), crypto::sha256Hex(std::string_view()));
    // Goes out of scope with a piece handed over and no finish asked for; the destructor has to
    // come to an end all the same.
    crypto::PipelinedSha256 abandoned;
    abandoned.update(std::span(bytes).first(10));
}
