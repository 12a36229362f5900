// Writes the bytes a device must receive, from the one oracle, for the shell
// rigs to compare a simulated device's record with:
//   expected_script ADDRESS [USER] [first-half|whole]
// USER defaults to the script's own; "first-half" is what a device receives
// when its flash never succeeds or the run stops in the long wait.
#include "update/tests/ExpectedScript.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: expected_script ADDRESS [USER] [first-half|whole]\n");
        return 2;
    }
    const std::string address = argv[1];
    const std::string user = argc > 2 ? argv[2] : "tovel";
    const std::string part = argc > 3 ? argv[3] : "whole";
    if (part != "first-half" && part != "whole") {
        std::fprintf(stderr, "expected_script: the part is first-half or whole, not '%s'\n", part.c_str());
        return 2;
    }
    std::string bytes = orb::update::test::ExpectedFirstHalf(address, user);
    if (part == "whole")
        bytes += orb::update::test::ExpectedSecondHalf(address);
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0 ? 0 : 1;
}
