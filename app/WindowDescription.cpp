#include "app/WindowDescription.h"

#include "platform/SysInfo.h"

#include <cctype>

namespace orb::window {

std::string BuildCaption()
{
    char caption[kBuildCaptionBufferSize];
    FormatBuildCaption(caption);
    return caption;
}

std::string ApplicationTitleFromFileName(std::string_view path)
{
    const std::size_t slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    name = name.substr(0, name.find('.'));
    // Every letter after the first in lower case; the first stays as the
    // file has it, as the described title does.
    std::string title(name);
    for (std::size_t i = 1; i < title.size(); ++i)
        title[i] = char(std::tolower(static_cast<unsigned char>(title[i])));
    return title;
}

}  // namespace orb::window
