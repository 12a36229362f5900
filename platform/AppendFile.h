// A text file that is only ever appended to, whose entries can be made to
// reach the disk itself: the run log, which must survive a crash or a pulled
// plug up to its last durable entry.
//
// On POSIX systems the files and the folder made here are the user's alone
// (0600, 0700) from the moment they exist: a log names the device's user and
// what it printed. On Windows they take the folder's inherited permissions.
//
// One object per open file; not shared between threads without a lock of the
// caller's (the run log holds one). Nothing raises: a failure returns false
// with the system's own text. The destructor closes the file and never
// raises.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orb {

class TAppendFile {
public:
    enum class TCreate {
        fcNew,      // fails when the file exists (and says so in `existed`)
        fcReplace,  // an existing file is emptied
    };

    // Creates `path`. Null when it cannot: `problem` holds the system's text
    // and `existed` (when given) is true when fcNew found a file there.
    static std::unique_ptr<TAppendFile> Create(const std::string& path, TCreate how, std::string& problem,
                                               bool* existed = nullptr);
    ~TAppendFile();
    TAppendFile(const TAppendFile&) = delete;
    TAppendFile& operator=(const TAppendFile&) = delete;

    // Appends all of `text`. With `durable` it returns only once the bytes
    // (and everything before them) are on the disk, not merely handed to
    // the system. False with `problem` set when any of it failed; the file
    // stays open, and the caller decides whether to go on.
    bool Append(std::string_view text, bool durable, std::string& problem);

private:
    explicit TAppendFile(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_;  // the system's handle of the open file
};

// Makes the folder `path` (its parent must exist). True when it was made or
// something by that name is there already (left as it is: opening a file in
// it tells what it is); false with the system's text otherwise.
bool MakeOwnFolder(const std::string& path, std::string& problem);

}  // namespace orb
