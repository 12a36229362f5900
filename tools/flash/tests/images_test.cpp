// The images the flasher reads once and serves from memory to every device.
#include "tools/flash/Preflight.h"

#include "platform/Exception.h"
#include "platform/tests/TestSystem.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace orb::flash {
namespace {

struct ImageFolder {
    ImageFolder() : path(orb::test::MakeTempFolder("orb-flash-images"))
    {
        fs::create_directories(path / "images");
    }
    ~ImageFolder()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path Images() const { return path / "images"; }
    fs::path path;
};

TEST(Images, are_read_beneath_their_folder_as_the_tftp_server_serves_them)
{
    ImageFolder folder;
    std::ofstream(folder.path / "elsewhere.dat") << "outside";
    std::ofstream(folder.Images() / "real-1.dat") << "one";
    std::ofstream(folder.Images() / "2.dat") << "two";
    const struct {
        const char* name;
        std::function<void()> make;  // what 1.dat is
        std::string says;            // empty: read
    } rows[] = {
        {"a file", [&] { std::ofstream(folder.Images() / "1.dat") << "one"; }, ""},
// Links and FIFOs are made by POSIX calls here: mingw's std::filesystem
// makes no links, nor does wine's CreateSymbolicLinkW (it reports success
// and leaves nothing). The TFTP server's wine rig refuses a link leading out
// that the Linux side made.
#ifndef _WIN32
        {"a link that stays inside", [&] { fs::create_symlink("real-1.dat", folder.Images() / "1.dat"); }, ""},
        {"a link out of the folder",
         [&] { fs::create_symlink(folder.path / "elsewhere.dat", folder.Images() / "1.dat"); },
         "is refused: it leads out of the folder"},
        {"a relative link out of the folder",
         [&] { fs::create_symlink("../elsewhere.dat", folder.Images() / "1.dat"); },
         "is refused: it leads out of the folder"},
        {"a FIFO", [&] { ASSERT_TRUE(orb::test::MakeFifo((folder.Images() / "1.dat").string())); },
         "is refused: not a regular file"},
#endif
    };
    for (const auto& row : rows) {
        fs::remove(folder.Images() / "1.dat");
        row.make();
        try {
            const TImages images = LoadImages(folder.Images().string());
            EXPECT_EQ(row.says, "") << row.name;
            ASSERT_NE(images.Find("1.dat"), nullptr) << row.name;
            EXPECT_EQ(*images.Find("1.dat"), "one") << row.name;
            EXPECT_EQ(*images.Find("2.dat"), "two") << row.name;
        } catch (const orb::Exception& error) {
            EXPECT_NE(row.says, "") << row.name << ": " << error.Message();
            EXPECT_NE(error.Message().find("The image file \"1.dat\" in " + folder.Images().string() + " " +
                                           row.says),
                      std::string::npos)
                << row.name << ": " << error.Message();
        }
    }
}

// Read once into one buffer, never copied: a large image costs its own size,
// not two or three times it, before the run begins.
TEST(Images, a_large_image_is_held_once)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer keeps four bytes of shadow per byte written, which count as resident";
#endif
    ImageFolder folder;
    constexpr std::size_t kSize = 64 << 20;
    {
        std::ofstream out(folder.Images() / "1.dat", std::ios::binary);
        const std::string block(1 << 20, 'x');
        for (std::size_t i = 0; i < kSize / block.size(); ++i)
            out << block;
    }
    std::ofstream(folder.Images() / "2.dat") << "two";
    const long long before = orb::test::StartPeakResident();
    if (before < 0)
        GTEST_SKIP() << "this kernel cannot reset the peak of resident memory";
    const TImages images = LoadImages(folder.Images().string());
    const long long grown = orb::test::PeakResident() - before;
    ASSERT_EQ(images.Find("1.dat")->size(), kSize);
    EXPECT_LT(grown, (long long)(kSize + kSize / 4)) << "the peak grew by " << grown / (1 << 20) << " MiB";
}

}  // namespace
}  // namespace orb::flash
