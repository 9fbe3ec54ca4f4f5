// SHA-256 against the FIPS 180-4 examples.
#include "net/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each byte becomes two lowercase hex digits, high nibble first, so a 32-byte digest gives 64
// characters.
std::string hex(const Sha256Digest& digest) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : digest) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 0x0F]);
    }
    return text;
}

TEST(Sha256, MatchesKnownDigests) {
    const struct {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Only the first 20 characters go into the trace, so the million-character message does
        // not flood the output.
        SCOPED_TRACE(c.message.substr(0, 20));
        EXPECT_EQ(hex(sha256(c.message)), c.digest);
    }
}

TEST(Sha256, PiecewiseUpdatesGiveTheSameDigest) {
    std::string message;
    // i * 7 truncated to char repeats with a period of 256, so the message holds a spread of byte
    // values.
    for (int i = 0; i < 1000; ++i)
        message.push_back(static_cast<char>(i * 7));
    const Sha256Digest whole = sha256(message);
    // 63, 64 and 65 straddle the 64-byte block size, so updates end just before, on and just after
    // a block boundary. 1000 is not a multiple of most pieces, and substr shortens the last one.
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 200u}) {
        SCOPED_TRACE(piece);
        Sha256 hasher;
        for (std::size_t at = 0; at < message.size(); at += piece)
            hasher.update(std::string_view(message).substr(at, piece));
        // finish must give the same digest as the one-shot sha256 call.
        EXPECT_EQ(hasher.finish(), whole);
    }
}

}  // namespace
