// The program's standard output and standard error as a command-line tool
// uses them: whole writes, and whether a person watches (a terminal) and how
// wide it is.
//
// Any thread; a write is not cut by another write of this process to the
// same stream. Nothing raises.
#pragma once

#include <string_view>

namespace orb {

enum class TStdStream {
    ssOutput,  // standard output
    ssError,   // standard error
};

// Writes all of `text`, going on after an interruption. False when the
// stream has gone (a closed terminal, a pipe nobody reads): nobody is left
// to read it, and the caller goes on without.
bool WriteWhole(TStdStream stream, std::string_view text);

// True when the stream is a terminal (a person watches), not a file or pipe.
bool IsTerminal(TStdStream stream);

// The terminal's width in characters; 0 when unknown or not a terminal.
int TerminalWidth(TStdStream stream);

}  // namespace orb
