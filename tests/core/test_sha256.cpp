/*
 * Checks the one-shot digest against fixed hex values, then the incremental object against the
 * one-shot result.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/sha256.h"

using brivane::core::Sha256;
using brivane::core::sha256_hex;

TEST(Sha256, KnownVectors) {
    struct Case { std::string in, hex; };
    // The 56-byte message needs a second block: with the padding byte and the 8-byte length it
    // takes 65 bytes, one over 64.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex(c.in), c.hex) << c.in.substr(0, 20);
    }
}

TEST(Sha256, StreamingEqualsOneShotAtEverySplit) {
    std::string data;
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 7));
    const std::string want = sha256_hex(data);
    // Cuts run 0, 13, up to 299, so the first update is empty once and the second shrinks to one
    // byte.
    for (size_t cut = 0; cut <= data.size(); cut += 13) {
        Sha256 h;
        h.update(std::string_view(data).substr(0, cut));
        h.update(std::string_view(data).substr(cut));
        EXPECT_EQ(h.hex(), want) << cut;
    }
}
