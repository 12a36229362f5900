/*
 * Tests file streams on real files in a temporary folder, and ReadRest on a stream in memory that
 * can misstate its size. The fixture gives each of its tests a new folder with one seven-byte file
 * and removes the folder afterwards. The file tests cover sharing between two opens, truncation,
 * refused opens and files that change while open.
 */
#include "platform/Stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

using namespace orb;

namespace {

class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so the pattern must be a writable array and holds the
        // real folder name afterwards.
        char pattern[] = "/tmp/stream-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        path_ = (dir_ / "image.dat").string();
        std::ofstream(path_) << "content";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    std::string path_;
};

struct ShareRow {
    const char* name;
    bool firstCreates;
    TShareMode firstShare;
    bool secondCreates;
    TShareMode secondShare;
    bool secondOpens;
};

// Opens the same path twice per row, the first stream still open, and checks whether the second
// open succeeds. The rows share one file, and a successful Create empties it; that does no harm,
// as only the opening is judged. In the last row the second open is refused because it denies
// writers while the first stream is one.
TEST_F(FileStreamTest, sharing_rules_hold_between_two_opens_of_one_file)
{
    const ShareRow rows[] = {
        {"read, read again", false, smDenyWrite, false, smDenyWrite, true},
        {"read, then create", false, smDenyWrite, true, smExclusive, false},
        {"read, then create sharing all", false, smDenyWrite, true, smDenyNone, false},
        {"create, then read", true, smExclusive, false, smDenyWrite, false},
        {"create, then read sharing all", true, smExclusive, false, smDenyNone, false},
        {"create, then create", true, smExclusive, true, smExclusive, false},
        {"create sharing all, then read sharing all", true, smDenyNone, false, smDenyNone, true},
        {"create sharing all, then read denying writers", true, smDenyNone, false, smDenyWrite,
         false},
    };
    for (const ShareRow& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared inside the loop, so the first stream closes at the end of a row and cannot
        // block the next one.
        std::unique_ptr<TStream> first(row.firstCreates ? TFileStream::Create(path_, row.firstShare)
                                                        : TFileStream::OpenRead(path_, row.firstShare));
        bool opened = true;
        try {
            std::unique_ptr<TStream> second(row.secondCreates
                                                ? TFileStream::Create(path_, row.secondShare)
                                                : TFileStream::OpenRead(path_, row.secondShare));
        } catch (const Exception&) {
            // Either factory may refuse, each with its own exception type, so the common base is
            // caught.
            opened = false;
        }
        EXPECT_EQ(opened, row.secondOpens);
    }
    // Every stream is closed now: the file is free again.
    EXPECT_NO_THROW(std::unique_ptr<TStream>(TFileStream::Create(path_, smExclusive)));
}

TEST_F(FileStreamTest, a_refused_create_leaves_the_file_as_it_was_even_under_another_name)
{
    const std::string alias = (dir_ / "alias.dat").string();
    // A hard link is a second name for the same file, so a sharing check that compared paths would
    // miss the conflict.
    ASSERT_EQ(::link(path_.c_str(), alias.c_str()), 0);
    std::unique_ptr<TStream> reading(TFileStream::OpenRead(path_, smDenyWrite));
    EXPECT_THROW(TFileStream::Create(alias, smExclusive), EFCreateError);
    // Create normally empties the file. Seven bytes left show that the refusal came before any
    // truncation.
    EXPECT_EQ(std::filesystem::file_size(path_), 7u);
    char buffer[16] = {};
    EXPECT_EQ(reading->Read(buffer, sizeof buffer), 7u);
    EXPECT_EQ(std::string(buffer, 7), "content");
    EXPECT_EQ(reading->Position(), 7);
}

TEST_F(FileStreamTest, create_truncates_and_a_missing_file_does_not_open)
{
    {
        std::unique_ptr<TStream> s(TFileStream::Create(path_, smExclusive));
        EXPECT_EQ(s->Size(), 0);
        EXPECT_EQ(s->Write("ab", 2), 2u);
        EXPECT_EQ(s->Position(), 2);
    }
    // Checked after the block above has closed the stream, so the two bytes written are the file's
    // final content.
    EXPECT_EQ(std::filesystem::file_size(path_), 2u);
    EXPECT_THROW(TFileStream::OpenRead((dir_ / "missing").string(), smDenyWrite), EFOpenError);
    // A folder exists but must be refused like a missing file.
    EXPECT_THROW(TFileStream::OpenRead(dir_.string(), smDenyWrite), EFOpenError);
}

// A file opened for reading keeps the size it had then only to spare the
// call that finds its end: what it holds when read is what comes back.
TEST_F(FileStreamTest, a_file_read_beneath_gives_what_is_there_when_read)
{
    struct Row {
        const char* name;
        std::size_t opened;  // bytes when opened
        std::size_t read;    // bytes when read
        std::vector<std::size_t> reads;  // what each read of 512 gives
    } rows[] = {
        {"under a block", 7, 7, {7, 0}},
        {"exactly a block", 512, 512, {512, 0}},
        {"empty", 0, 0, {0}},
        {"grew within the first block", 10, 300, {300, 0}},
        {"grew past a block", 10, 600, {512, 88, 0}},
        {"grew from a whole block", 512, 700, {512, 188, 0}},
        {"shrank", 1000, 100, {100, 0}},
        {"emptied", 600, 0, {0}},
    };
    // The i / 7 term keeps the bytes from repeating every 256: index 0 holds 0 and index 256 holds
    // 36. A block read from the wrong offset therefore shows up in the comparison.
    std::string pattern(1000, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = char(i * 31 + i / 7);
    const std::string name = "changing.dat";
    const std::filesystem::path file = dir_ / name;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << pattern.substr(0, row.opened);
        std::unique_ptr<TStream> stream(TFileStream::OpenReadBeneath(dir_.string(), name, smDenyNone));
        // Rewrites the same file while the stream is open. The temporary ofstream closes at the
        // end of its statement, so the new bytes are in place before the first read.
        std::ofstream(file, std::ios::binary | std::ios::trunc) << pattern.substr(0, row.read);
        std::string got;
        // For "grew past a block" the file goes from 10 to 600 bytes, so the reads give 512, 88
        // and then 0. The closing 0 proves that the end is found from the file as it is now, not
        // from its size when opened.
        for (std::size_t expected : row.reads) {
            char buffer[512];
            const std::size_t n = stream->Read(buffer, sizeof buffer);
            EXPECT_EQ(n, expected);
            got.append(buffer, n);
        }
        EXPECT_EQ(got, pattern.substr(0, row.read));
        EXPECT_EQ(stream->Position(), std::int64_t(row.read));
    }
}

}  // namespace

namespace {

// A stream whose size says `claimed` while it holds `data`, and that
// hands out at most `chunk` bytes a read: a file that changed since its size
// was asked, on a system that reads in pieces.
class TellingStream : public orb::TStream {
public:
    TellingStream(std::string data, std::int64_t claimed, std::size_t chunk)
        : data_(std::move(data)), claimed_(claimed), chunk_(chunk) {}
    std::size_t Read(void* buffer, std::size_t count) override
    {
        // The smallest of the three limits wins, and the result is 0 once the data is used up.
        // With 50 bytes, a chunk of 7 and a large enough buffer, the reads give 7 seven times,
        // then 1, then 0. The position must not lie past the end, or the subtraction would wrap.
        const std::size_t n = std::min({count, chunk_, data_.size() - at_});
        std::memcpy(buffer, data_.data() + at_, n);
        at_ += n;
        return n;
    }
    std::size_t Write(const void*, std::size_t) override { return 0; }
    std::int64_t Position() const override { return std::int64_t(at_); }
    void SetPosition(std::int64_t position) override { at_ = std::size_t(position); }
    // Stays at the claimed value whatever is read, so a reader that relied on it would stop early
    // or expect too much.
    std::int64_t Size() const override { return claimed_; }

private:
    std::string data_;
    std::int64_t claimed_;
    std::size_t chunk_;
    std::size_t at_ = 0;
};

}  // namespace

TEST(ReadRest, reads_what_is_there_whatever_the_size_said)
{
    std::string big(100000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = char(i * 7 + i / 251);
    struct Row {
        const char* name;
        std::string data;
        std::int64_t claimed;
        std::size_t chunk;
    } rows[] = {
        {"size as said", big, std::int64_t(big.size()), big.size()},
        {"read in pieces", big, std::int64_t(big.size()), 1000},
        {"grew since", big, 10, 3000},
        {"shrank since", big.substr(0, 50), std::int64_t(big.size()), 7},
        {"empty", "", 0, 16},
        {"said nothing", big, 0, 4096},
    };
    // "grew since" claims 10 bytes but holds 100000, and "shrank since" claims 100000 but holds
    // 50. In both the result must equal the data held.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TellingStream stream(row.data, row.claimed, row.chunk);
        EXPECT_EQ(orb::ReadRest<std::string>(stream), row.data);
        // The first stream has been read to its end, so the byte vector needs a fresh one.
        TellingStream again(row.data, row.claimed, row.chunk);
        const std::vector<std::uint8_t> bytes = orb::ReadRest<std::vector<std::uint8_t>>(again);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), row.data);
    }
}

TEST(ReadRest, a_file_of_the_size_it_gave_is_held_once)
{
    TellingStream stream(std::string(1 << 20, 'x'), 1 << 20, 1 << 20);
    const std::string data = orb::ReadRest<std::string>(stream);
    EXPECT_EQ(data.size(), std::size_t(1) << 20);
    // Growing the buffer by doubling could leave a capacity near 2 MiB for this 1 MiB of data. The
    // margin of 4096 allows a little room for finding the end, but no second copy's worth of
    // memory.
    EXPECT_LT(data.capacity(), (std::size_t(1) << 20) + 4096);
}
