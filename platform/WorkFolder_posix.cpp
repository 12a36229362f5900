/*
 * Finds the user's documents folder and moves a process started in the home folder into a
 * subfolder of it. An empty string from one source of the folder's name sends DocumentsFolder on
 * to the next. EnterWorkFolder carries one error code through its steps, and a failed step leaves
 * the working directory as it was.
 */
#include "platform/WorkFolder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace orb {
namespace {

namespace fs = std::filesystem;

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs file: a quoted path,
// absolute or beginning with $HOME; empty when there is none.
std::string FromUserDirs(const fs::path& file, const std::string& home)
{
    std::ifstream in(file);
    const std::string key = "XDG_DOCUMENTS_DIR=";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::string value = line.substr(key.size());
        // The first line with the key decides: a value without both quotes ends the search.
        if (value.size() < 2 || value.front() != '"' || value.back() != '"')
            return "";
        value = value.substr(1, value.size() - 2);
        // With a home of /home/u, "$HOME/Papers" becomes /home/u/Papers.
        if (value.compare(0, 5, "$HOME") == 0)
            return home + value.substr(5);
        return value.empty() || value.front() != '/' ? "" : value;
    }
    return "";
}

}  // namespace

std::string DocumentsFolder()
{
    const std::string home = Environment("HOME");
    if (home.empty())
        return "";
    if (std::string documents = Environment("XDG_DOCUMENTS_DIR"); !documents.empty())
        return documents;
    const std::string config = Environment("XDG_CONFIG_HOME");
    const fs::path dirs = fs::path(config.empty() ? home + "/.config" : config) / "user-dirs.dirs";
    if (std::string documents = FromUserDirs(dirs, home); !documents.empty())
        return documents;
    return home + "/Documents";
}

std::string EnterWorkFolder(std::string& problem)
{
    std::error_code error;
    const fs::path current = fs::current_path(error);
    const std::string home = Environment("HOME");
    // equivalent compares the folders themselves, not their spelling, so a home reached through a
    // symbolic link still counts. When it fails it returns false, and the starting folder is kept.
    if (error || home.empty() || !fs::equivalent(current, home, error))
        return current.string();
    const fs::path folder = fs::path(DocumentsFolder()) / "Orbeline";
    // A folder that already exists is no error here.
    fs::create_directories(folder, error);
    if (!error)
        fs::current_path(folder, error);
    if (error) {
        problem = folder.string() + ": " + error.message();
        return current.string();
    }
    return folder.string();
}

}  // namespace orb
