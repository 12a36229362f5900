// The password mask: whole texts, and streams cut anywhere.
#include "update/SecretMask.h"

#include <gtest/gtest.h>

using namespace orb::update;

namespace {

// Feeds `text` cut into pieces of `piece` bytes and returns all written.
std::string Streamed(const std::string& secret, const std::string& text, std::size_t piece)
{
    TSecretMask mask(secret);
    std::string out;
    // substr clips the last piece, so 7 bytes in pieces of 4 go in as 4 and 3.
    for (std::size_t at = 0; at < text.size(); at += piece)
        out += mask.Feed(std::string_view(text).substr(at, piece));
    // Feed may still hold bytes that could begin the secret; without Flush, "ok s3cr" would come
    // out as "ok ".
    return out + mask.Flush();
}

TEST(SecretMask, every_occurrence_is_masked_however_the_stream_is_cut)
{
    const struct {
        const char* name;
        std::string secret;
        std::string text;
        std::string masked;
    } rows[] = {
        {"echoed login", "s3cret", "login: tovel\r\nPassword: s3cret\r\n",
         "login: tovel\r\nPassword: ********\r\n"},
        {"answered as an unknown command", "s3cret", "> Unknown command: s3cret\r\n> ",
         "> Unknown command: ********\r\n> "},
        {"twice, back to back", "ab", "xababy", "x****************y"},
        {"a false start before the secret", "aab", "aaab", "a********"},
        {"a prefix at the end that never completes", "s3cret", "ok s3cr", "ok s3cr"},
        {"no secret: nothing masked", "", "s3cret", "s3cret"},
        {"one byte", "x", "axbx", "a********b********"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(TSecretMask(row.secret).Whole(row.text), row.masked) << row.name;
        // Pieces of one byte cut the text at every position; a piece as long as the text does not
        // cut it at all.
        for (std::size_t piece = 1; piece <= row.text.size(); ++piece)
            EXPECT_EQ(Streamed(row.secret, row.text, piece), row.masked) << row.name << ", pieces of " << piece;
    }
}

TEST(SecretMask, only_what_may_begin_the_secret_is_held_back)
{
    TSecretMask mask("s3cret");
    EXPECT_EQ(mask.Feed("prompt> s3"), "prompt> ");
    // The x rules the secret out, so the held "s3" is released in front of it.
    EXPECT_EQ(mask.Feed("x"), "s3x");
    EXPECT_EQ(mask.Feed("s3cre"), "");
    // The t completes the secret begun in the previous piece. The mask is eight asterisks for this
    // six-byte secret and for a one-byte one, so it does not give the length away.
    EXPECT_EQ(mask.Feed("t!"), "********!");
    EXPECT_EQ(mask.Flush(), "");
}

}  // namespace
