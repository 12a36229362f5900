// The application title and the standard error box.
//
// Every window handler runs inside RunGuarded on the UI thread: a failure
// that escapes it is shown in the standard error box (the message of an
// orb::Exception, an empty text for anything else; the application title as
// caption; OK; the stop icon) and the event loop goes on.
#pragma once

#include <exception>
#include <functional>
#include <string>

// The program file's name up to its first full stop, every letter after the
// first in lower case: "orbeline-update" gives "orbeline-update".
std::string ApplicationTitleFromPath(const std::string& programPath);

// The title of the running application (QCoreApplication::applicationName).
std::string ApplicationTitle();

// Sets the application name from the program file.
void InitApplicationTitle();

// Shows `error` in the standard error box.
void ShowErrorBox(std::exception_ptr error);

// Runs `handler`; a failure is shown in the standard error box.
void RunGuarded(const std::function<void()>& handler);
