// Keeps the login password out of everything the program writes or shows:
// the run log, the flasher's report and screen lines, the window's console
// pane (where a device already logged in echoes it as a command).
//
// Whole() masks a text that is complete. A stream (the console text, which
// arrives in chunks cut anywhere) goes through Feed(), which holds back the
// last bytes of each chunk that could begin the password, so that a
// password cut in two is masked all the same; Flush() gives them up at the
// end. One object per stream; not for several threads at once.
#pragma once

#include <string>
#include <string_view>

namespace orb::update {

// What stands for the password wherever it would be written.
inline constexpr const char kPasswordMask[] = "********";

class TSecretMask {
public:
    // An empty secret masks nothing.
    explicit TSecretMask(std::string secret = {}) : secret_(std::move(secret)) {}

    // Every occurrence of the secret in `text` replaced.
    std::string Whole(std::string_view text) const;

    // The bytes that may be written now: what came before and `bytes`,
    // masked, without a tail that could be the start of the secret.
    std::string Feed(std::string_view bytes);
    // The held-back tail, for the end of the stream.
    std::string Flush();

private:
    std::string secret_;
    std::string carry_;
};

}  // namespace orb::update
