// Test helper: a folder of the test's own with the two images.
#pragma once

#include "platform/tests/TestSystem.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace orb::update::test {

// Makes a folder with 1.dat (70000 bytes of '1') and 2.dat (33000 bytes of '2') when constructed
// and removes it with its contents when destroyed; tests change the images in between.
class TempFolder {
public:
    TempFolder() : path(orb::test::MakeTempFolder("orb-update-module"))
    {
        Write("1.dat", std::string(70000, '1'));
        Write("2.dat", std::string(33000, '2'));
    }
    ~TempFolder()
    {
        std::error_code ignored;
        // A test may have taken the folder's write permission away, and without it remove_all
        // could not delete the files inside.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path, ignored);
    }
    void Write(const std::string& name, const std::string& data) const
    {
        std::ofstream(path + "/" + name, std::ios::binary | std::ios::trunc) << data;
    }

    std::string path;
};

}  // namespace orb::update::test
