#include "tools/flash/Preflight.h"

#include "platform/Exception.h"
#include "update/Preflight.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace orb::flash {

std::vector<std::string> CheckFlashInputs(const TFlashSettings& settings)
{
    std::vector<std::string> problems;
    for (const std::string& port : settings.ports) {
        const std::string problem =
            update::CheckInputs({port, settings.user, settings.password, settings.address});
        if (!problem.empty()) {
            problems.push_back(problem);
            break;  // the same inputs for every port but the name
        }
    }
    if (const std::string problem = update::CheckImages(settings.imagesDir); !problem.empty())
        problems.push_back(problem);
    return problems;
}

void TImages::Add(const std::string& name, std::string data)
{
    images_[name] = std::make_shared<const std::string>(std::move(data));
}

std::shared_ptr<const std::string> TImages::Find(const std::string& name) const
{
    auto it = images_.find(name);
    return it == images_.end() ? nullptr : it->second;
}

TImages LoadImages(const std::string& dir)
{
    TImages images;
    for (const std::string& name : update::ImageNames()) {
        const std::string path = (std::filesystem::path(dir) / name).string();
        std::ifstream in(path, std::ios::binary);
        std::ostringstream data;
        data << in.rdbuf();
        // Checked before; this catches a file changed or removed since.
        if (!in || data.str().empty())
            throw orb::Exception("The image file \"" + name + "\" in " + dir + " cannot be read.");
        images.Add(name, data.str());
    }
    return images;
}

}  // namespace orb::flash
