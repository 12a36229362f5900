/*
 * Checks, row by row, which single path components Windows takes for a device and which for an
 * ordinary file.
 */
#include "platform/WinPath.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameRow {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    std::string component;
    bool device;
};

class DeviceNames : public ::testing::TestWithParam<NameRow> {};

TEST_P(DeviceNames, are_told_from_files_as_windows_opens_them)
{
    EXPECT_EQ(orb::IsWindowsDeviceName(GetParam().component), GetParam().device)
        << GetParam().component;
}

// Case is ignored and the part before the first dot decides, less trailing blanks: "Com1 .txt"
// gives Com1, a device, while "1.nul" gives 1, a file. The whole part must match, so COM10 and
// nully are files.
INSTANTIATE_TEST_SUITE_P(
    Rows, DeviceNames,
    ::testing::Values(NameRow{"nul", "NUL", true}, NameRow{"lower_case", "nul", true},
                      NameRow{"with_an_extension", "nul.dat", true},
                      NameRow{"two_extensions", "con.tar.gz", true},
                      NameRow{"blank_before_the_dot", "Com1 .txt", true},
                      NameRow{"trailing_dot", "aux.", true}, NameRow{"prn", "prn", true},
                      NameRow{"com9", "COM9", true}, NameRow{"lpt1", "lpt1.bin", true},
                      NameRow{"superscript_one", "COM\xC2\xB9", true},
                      NameRow{"console_input", "CONIN$", true},
                      NameRow{"com0_is_a_file", "COM0", false},
                      NameRow{"com10_is_a_file", "COM10", false},
                      NameRow{"longer_word", "console.txt", false},
                      NameRow{"prefix_only", "nully", false},
                      NameRow{"device_later_in_the_name", "1.nul", false},
                      NameRow{"image", "1.dat", false}, NameRow{"empty", "", false}),
    [](const ::testing::TestParamInfo<NameRow>& row) { return std::string(row.param.name); });

}  // namespace
