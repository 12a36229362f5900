/*
 * Writes straight to the descriptors of standard output and error, with no buffer in between, and
 * asks the system about the terminal behind them.
 */
#include "platform/Terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace orb {
namespace {

int Descriptor(TStdStream stream)
{
    return stream == TStdStream::ssOutput ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

bool WriteWhole(TStdStream stream, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = ::write(Descriptor(stream), text.data(), text.size());
        // A signal that arrives before anything was written is no failure, so the same text is
        // tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // A pipe or terminal may take only part of the text; the loop goes on with the rest.
        text.remove_prefix(std::size_t(n));
    }
    return true;
}

bool IsTerminal(TStdStream stream)
{
    return ::isatty(Descriptor(stream)) == 1;
}

int TerminalWidth(TStdStream stream)
{
    winsize size{};
    if (!IsTerminal(stream) || ::ioctl(Descriptor(stream), TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

}  // namespace orb
