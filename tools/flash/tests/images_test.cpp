// The images the flasher reads once and serves from memory to every device.
#include "tools/flash/Preflight.h"

#include "platform/Exception.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace orb::flash {
namespace {

struct ImageFolder {
    ImageFolder()
    {
        path = fs::temp_directory_path() / ("orb-flash-images-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(path);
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

// The process's peak of resident memory since the last ResetPeak, in bytes.
long long PeakResident()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    return -1;
}

bool ResetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return bool(clear);
}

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
        {"a link that stays inside", [&] { fs::create_symlink("real-1.dat", folder.Images() / "1.dat"); }, ""},
        {"a link out of the folder",
         [&] { fs::create_symlink(folder.path / "elsewhere.dat", folder.Images() / "1.dat"); },
         "is refused: it leads out of the folder"},
        {"a relative link out of the folder",
         [&] { fs::create_symlink("../elsewhere.dat", folder.Images() / "1.dat"); },
         "is refused: it leads out of the folder"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo((folder.Images() / "1.dat").c_str(), 0600), 0); },
         "is refused: not a regular file"},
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
    if (!ResetPeak())
        GTEST_SKIP() << "this kernel cannot reset the peak of resident memory";
    const long long before = PeakResident();
    const TImages images = LoadImages(folder.Images().string());
    const long long grown = PeakResident() - before;
    ASSERT_EQ(images.Find("1.dat")->size(), kSize);
    EXPECT_LT(grown, (long long)(kSize + kSize / 4)) << "the peak grew by " << grown / (1 << 20) << " MiB";
}

}  // namespace
}  // namespace orb::flash
