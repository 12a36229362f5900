// Turns bytes from the device's console into text for the console pane.
//
// One byte is one character (Latin-1). CR LF, a lone CR and a lone LF each
// become one line break, also when a CR LF pair is split across two chunks;
// zero bytes are dropped so that nothing behind them is lost. Used on the UI
// thread only; Reset when the pane is emptied.
#pragma once

#include <cstddef>
#include <string>

class TConsoleText {
public:
    // Appends the text of `size` received bytes to `out`, line breaks as '\n'.
    void Decode(const char* bytes, std::size_t size, std::string& out);
    void Reset() { afterCr_ = false; }

private:
    bool afterCr_ = false;  // the last byte seen was a CR: a leading LF is its pair
};
