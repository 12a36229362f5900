/*
 * Reads and writes a byte vector at one shared position, and judges from a path's text alone
 * whether it could leave its folder.
 */
#include "platform/Stream.h"

#include <algorithm>
#include <cstring>

namespace orb {

std::size_t TMemoryStream::Read(void* buffer, std::size_t count)
{
    // The position may lie past the end, where the subtraction below would wrap.
    if (position_ >= data_.size())
        return 0;
    const std::size_t n = std::min(count, data_.size() - position_);
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count)
{
    if (count == 0)
        return 0;
    // Any gap is filled with zeros: 3 bytes written at position 6 of 4 make 9.
    if (position_ + count > data_.size())
        data_.resize(position_ + count);
    std::memcpy(data_.data() + position_, buffer, count);
    position_ += count;
    return count;
}

bool NameLeadsOut(std::string_view path)
{
    if (!path.empty() && (path.front() == '/' || path.front() == '\\'))
        return true;
    if (path.find(':') != std::string_view::npos)
        return true;
    for (;;) {
        const std::size_t end = path.find_first_of("/\\");
        // Only a whole component counts: "a/..\b" is refused, "a..b" is not.
        if (path.substr(0, end) == "..")
            return true;
        if (end == std::string_view::npos)
            return false;
        path.remove_prefix(end + 1);
    }
}

}  // namespace orb
