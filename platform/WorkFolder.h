// Where the window works on Linux: the desktop menu starts it in the user's
// home folder, which is no place to serve from (the TFTP server would reach
// everything there), so a window started there works in the user's
// documents folder's "Orbeline" instead, made when missing. Started anywhere
// else it works where it was started. (The Windows window does the like
// with Documents\Orbeline in its program entry.)
//
// UI thread, at start, before anything relies on the working directory.
#pragma once

#include <string>

namespace orb {

// The user's documents folder as the desktop names it: $XDG_DOCUMENTS_DIR,
// else the XDG_DOCUMENTS_DIR line of user-dirs.dirs ($XDG_CONFIG_HOME, else
// ~/.config), else ~/Documents. Empty when the home folder is unknown.
std::string DocumentsFolder();

// Applies the rule above to the working directory. Returns the folder now
// worked in; `problem` gets the system's text when the documents folder
// could not be made or entered (the window then stays where it started).
std::string EnterWorkFolder(std::string& problem);

}  // namespace orb
