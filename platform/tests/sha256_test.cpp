#include "platform/Sha256.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>

namespace {

struct KnownDigest {
    const char* name;
    std::string input;
    const char* hex;
};

// Published test vectors (FIPS 180-2 and the empty message); the long row
// is fed in uneven pieces so that the digest must not depend on them.
const KnownDigest kKnown[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"a million a", std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownAnswers)
{
    for (const KnownDigest& row : kKnown) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(orb::Sha256Hex(row.input), row.hex);
        orb::TSha256 pieces;
        std::size_t at = 0;
        for (std::size_t piece = 1; at < row.input.size(); piece = piece * 7 + 3) {
            const std::size_t n = std::min(piece, row.input.size() - at);
            pieces.Add(row.input.data() + at, n);
            at += n;
        }
        EXPECT_EQ(pieces.HexDigest(), row.hex);
    }
}

}  // namespace
