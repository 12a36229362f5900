// The name rule of a file opened beneath a folder, the same on every system.
#include "platform/Stream.h"

#include <gtest/gtest.h>

namespace {

// Checks which names count as leading out of a folder, judged from the text without creating any
// file. A row holds a test name, a path and the expected answer, and the parameterised test runs
// once per row.
struct NameRow {
    const char* name;
    const char* path;
    bool leadsOut;
};

class NameLeadsOut : public ::testing::TestWithParam<NameRow> {};

TEST_P(NameLeadsOut, by_its_name_alone)
{
    EXPECT_EQ(orb::NameLeadsOut(GetParam().path), GetParam().leadsOut) << GetParam().path;
}

// Two dots count only as a whole component, between slashes of either kind: "a..b" stays inside,
// while "sub/../1.dat" leads out although it would resolve inside. The row names become test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, NameLeadsOut,
    ::testing::Values(NameRow{"plain", "1.dat", false}, NameRow{"in_a_folder", "sub/1.dat", false},
                      NameRow{"backslash_folder", "sub\\1.dat", false},
                      NameRow{"dots_inside_a_name", "a..b", false}, NameRow{"three_dots", "...", false},
                      NameRow{"dot_dot_prefix", "..x/1.dat", false},
                      NameRow{"one_dot", "./1.dat", false}, NameRow{"empty", "", false},
                      NameRow{"parent", "../1.dat", true}, NameRow{"only_dot_dot", "..", true},
                      NameRow{"trailing_dot_dot", "sub/..", true},
                      NameRow{"dot_dot_between_slashes", "sub/../1.dat", true},
                      NameRow{"dot_dot_between_backslashes", "sub\\..\\1.dat", true},
                      NameRow{"dot_dot_mixed", "sub/..\\1.dat", true},
                      NameRow{"absolute", "/etc/passwd", true}, NameRow{"leading_backslash", "\\x", true},
                      NameRow{"drive", "C:x", true}, NameRow{"stream", "1.dat:alt", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
