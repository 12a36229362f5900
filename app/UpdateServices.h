// What the window offers its update worker: the serial port, one command
// line at a time, and the sign that the window has gone.
//
// Called on the worker thread. The window's lock (Unit1.cpp) keeps the
// window and its port alive for the length of each call.
#pragma once

#include "update/UpdateProcedure.h"
#include "update/UpdateScript.h"

#include <functional>

class TComm;

using orb::update::kMaxCommandLineText;

// The window (or its serial port) is gone: a worker has nothing left to do.
class EWindowGone : public orb::update::ERunAbandoned {
public:
    EWindowGone() : orb::update::ERunAbandoned("The window has been closed") {}
};

// Runs `use` with the window's serial port on the calling thread (the update
// worker). The window is not destroyed while `use` runs; once it is gone
// this throws EWindowGone instead.
void WithComm(const std::function<void(TComm&)>& use);

// Writes `text` and one carriage return to the window's serial port in one
// Write. Texts over kMaxCommandLineText characters are refused, not cut.
void SendCommandLine(const char* text);
