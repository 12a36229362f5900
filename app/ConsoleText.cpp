/*
 * Filters bytes one at a time, carrying a single flag between calls.
 */
#include "app/ConsoleText.h"

void TConsoleText::Decode(const char* bytes, std::size_t size, std::string& out)
{
    out.reserve(out.size() + size);
    for (std::size_t i = 0; i < size; ++i) {
        const char c = bytes[i];
        // Skipped with afterCr_ untouched, so CR, zero, LF still gives one break.
        if (c == '\0')
            continue;
        if (c == '\n' && afterCr_) {
            afterCr_ = false;
            continue;
        }
        afterCr_ = c == '\r';
        out += c == '\r' ? '\n' : c;
    }
}
