#include "app/WindowDescription.h"

#include "platform/SysInfo.h"

namespace orb::window {

std::string BuildCaption()
{
    char caption[kBuildCaptionBufferSize];
    FormatBuildCaption(caption);
    return caption;
}

}  // namespace orb::window
