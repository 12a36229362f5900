// What the program needs to know of a file before it relies on it: its kind,
// its size and whether this user may read it, without reading its content.
//
// Any thread; no state. Nothing raises: what cannot be found out is said in
// the result, in the system's own words.
#pragma once

#include <cstdint>
#include <string>

namespace orb {

enum class TFileKind {
    fkMissing,  // no such file (nor folder) at that path
    fkRegular,  // a plain file
    fkOther,    // a folder, a device, a pipe: something that is not a plain file
    fkUnknown,  // the path could not be looked at (no right to its folder, say)
};

struct TFileFacts {
    TFileKind kind = TFileKind::fkUnknown;
    std::uint64_t size = 0;  // of a regular file
    // A regular file this user may open for reading (found by opening it,
    // which neither blocks nor changes the file).
    bool readable = false;
    // Why the path could not be looked at (fkUnknown) or a regular file
    // cannot be read: the system's text, without a full stop.
    std::string problem;
};

// Follows symbolic links, as opening the path would.
TFileFacts LookAtFile(const std::string& path);

}  // namespace orb
