/*
 * Draws random names beneath the system's temporary folder until one can be made as a new folder.
 */
#include "platform/tests/TestSystem.h"

#include <chrono>
#include <filesystem>
#include <random>

namespace orb::test {

std::string MakeTempFolder(const std::string& prefix)
{
    namespace fs = std::filesystem;
    static std::mt19937_64 names(std::random_device{}() ^
                                 std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (;;) {
        const fs::path path = fs::temp_directory_path() / (prefix + "-" + std::to_string(names() % 1000000000));
        // Creating is itself the test for a free name, so two processes cannot both get one
        // folder.
        if (fs::create_directory(path))  // false: it was there
            return path.string();
    }
}

}  // namespace orb::test
