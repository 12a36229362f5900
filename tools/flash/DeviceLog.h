// The log of one device's run: the inputs, every line sent with its time
// (the password masked), the console text as it arrived, the TFTP
// transfers and the outcome, in a dated file of its own, flushed as the run
// goes so that a crash keeps what came before. A write that fails (a full
// disk) is dropped without stopping the update.
//
// UI thread only.
#pragma once

#include "tools/flash/FlashSettings.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace orb::flash {

class TDeviceLog {
public:
    // Creates `dir` if need be and the file in it; raises orb::Exception
    // naming the path and the cause when it cannot.
    TDeviceLog(const std::string& dir, const std::string& port, const TFlashSettings& settings);

    const std::string& Path() const { return path_; }

    void LineSent(int step, const std::string& maskedText);
    void Progress(int position);
    void Received(std::string_view bytes);
    void TransferStarted(const std::string& file, const std::string& peer);
    void TransferEnded(const std::string& file, const std::string& peer, std::int64_t bytes, bool success);
    void Outcome(const std::string& outcome, const std::string& reason);

private:
    void Entry(const std::string& text);

    std::string path_;
    std::ofstream file_;
    bool midLine_ = false;  // console text ended without a line break
};

// "ttyUSB0" for "/dev/ttyUSB0", "pts-3" for "/dev/pts/3".
std::string PortFileName(const std::string& port);

}  // namespace orb::flash
