// The file stream on Windows: the system's share modes and the rule that a
// served name stays beneath the working directory.
#include "platform/Stream.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

class FileStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // For a parameter test this name holds a slash, as in
        // names_open_and_create_nothing/device, so folder_ lies two levels deep and
        // create_directories has to make both.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        folder_ = fs::temp_directory_path() / (std::string("orb-stream-") + info->name());
        fs::remove_all(folder_);
        fs::create_directories(folder_ / "sub");
        previous_ = fs::current_path();
        // The names under test are resolved against the working directory, so it must be folder_
        // before a test body runs.
        fs::current_path(folder_);
    }
    void TearDown() override
    {
        // Leave the folder first: Windows does not remove a directory that is a process's current
        // one.
        fs::current_path(previous_);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    // The temporary stream closes at the end of the statement, so no handle of the test's own
    // disturbs the share modes checked afterwards.
    static void Put(const std::string& path, const std::string& content)
    {
        std::ofstream(path, std::ios::binary) << content;
    }
    static std::string Get(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path folder_;
    fs::path previous_;
};

TEST_F(FileStreamTest, share_modes_decide_which_second_open_succeeds)
{
    Put("1.dat", "image");
    std::unique_ptr<orb::TStream> reader(orb::TFileStream::OpenReadBeneath("1.dat", orb::smDenyWrite));
    // A second reader is welcome; a writer is not, and the file keeps its bytes.
    std::unique_ptr<orb::TStream> second(orb::TFileStream::OpenReadBeneath("1.dat", orb::smDenyWrite));
    EXPECT_THROW(orb::TFileStream::CreateBeneath("1.dat", orb::smExclusive), orb::EFCreateError);
    EXPECT_EQ(Get("1.dat"), "image");
    // Both readers must be closed before the exclusive create below can succeed.
    reader.reset();
    second.reset();

    std::unique_ptr<orb::TStream> writer(orb::TFileStream::CreateBeneath("1.dat", orb::smExclusive));
    EXPECT_THROW(orb::TFileStream::OpenReadBeneath("1.dat", orb::smDenyWrite), orb::EFOpenError);
    // Three bytes over the five of "image": the file later reads "new" and not "newge", so
    // creating also empties an existing file.
    EXPECT_EQ(writer->Write("new", 3), 3u);
    // Close before Get, which could not open the file while the writer holds it exclusively.
    writer.reset();
    EXPECT_EQ(Get("1.dat"), "new");
}

TEST_F(FileStreamTest, reads_and_writes_whole_files_in_folders_beneath)
{
    Put("sub/2.dat", std::string(5000, 'x'));
    // Written with a slash and opened with a backslash: both separators reach the same file.
    std::unique_ptr<orb::TStream> in(orb::TFileStream::OpenReadBeneath("sub\\2.dat", orb::smDenyWrite));
    EXPECT_EQ(in->Size(), 5000);
    std::string buffer(6000, '\0');
    // Asking for 6000 of 5000 bytes is a short read, not an error; the next read gives 0 as the
    // end of the file.
    EXPECT_EQ(in->Read(buffer.data(), buffer.size()), 5000u);
    EXPECT_EQ(in->Read(buffer.data(), buffer.size()), 0u);

    std::unique_ptr<orb::TStream> out(orb::TFileStream::CreateBeneath("sub/new.dat", orb::smExclusive));
    EXPECT_EQ(out->Write("abc", 3), 3u);
    out.reset();
    EXPECT_EQ(Get("sub/new.dat"), "abc");
}

struct Refusal {
    // Becomes part of the test's name, so it may hold letters, digits and underscores only.
    const char* name;
    std::string path;
};

class Refused : public FileStreamTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, names_open_and_create_nothing)
{
    const std::string path = GetParam().path;
    EXPECT_THROW(orb::TFileStream::OpenReadBeneath(path, orb::smDenyWrite), orb::EFAccessRefused);
    EXPECT_THROW(orb::TFileStream::CreateBeneath(path, orb::smExclusive), orb::EFAccessRefused);
    // Nothing was created in the folder under any spelling of the name.
    std::size_t entries = 0;
    // SetUp made "sub" itself, so it is not counted; one other entry would mean a refused name
    // still left a file.
    for (const auto& entry : fs::directory_iterator(folder_))
        entries += entry.path().filename() != "sub";
    EXPECT_EQ(entries, 0u);
}

// The path sub\..\..\1.dat goes down one folder and up two, ending outside although it starts
// inside. C:1.dat has no root, yet it is relative to that drive's own current directory. The colon
// in 1.dat:hidden addresses a second data stream of a file.
INSTANTIATE_TEST_SUITE_P(
    Rows, Refused,
    ::testing::Values(Refusal{"device", "nul"}, Refusal{"device_with_extension", "nul.dat"},
                      Refusal{"console", "CON"}, Refusal{"serial_port", "com1.bin"},
                      Refusal{"printer_port_in_a_folder", "sub/LPT1"},
                      Refusal{"device_as_a_folder", "aux/1.dat"},
                      Refusal{"parent", "../1.dat"}, Refusal{"parent_inside", "sub\\..\\..\\1.dat"},
                      Refusal{"rooted", "\\1.dat"}, Refusal{"drive", "C:1.dat"},
                      Refusal{"stream", "1.dat:hidden"}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

TEST_F(FileStreamTest, a_missing_file_does_not_open_and_names_the_reason)
{
    // Caught by hand because the message is examined too. The check stops after the quoted name,
    // since the reason that follows is the system's wording.
    try {
        orb::TFileStream::OpenReadBeneath("missing.dat", orb::smDenyWrite);
        FAIL() << "opened";
    } catch (const orb::EFOpenError& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot open file \"missing.dat\". "), std::string::npos)
            << e.what();
    }
}

}  // namespace
