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
    std::string title(name);
    for (std::size_t i = 0; i < title.size(); ++i) {
        const auto c = static_cast<unsigned char>(title[i]);
        title[i] = char(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return title;
}

}  // namespace orb::window
