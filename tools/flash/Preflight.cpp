#include "tools/flash/Preflight.h"

#include "platform/Exception.h"
#include "platform/Stream.h"
#include "platform/SysInfo.h"
#include "tools/flash/Report.h"
#include "update/Preflight.h"

#include <memory>

namespace orb::flash {

std::string CheckPortCount(std::size_t ports, std::size_t capacity)
{
    const std::size_t needed = ports * kDescriptorsPerPort + kDescriptorsBesidePorts;
    if (needed <= capacity)
        return {};
    // Found out mid-run, a descriptor short would cost logs and the report.
    const std::size_t most = capacity > kDescriptorsBesidePorts
                                 ? (capacity - kDescriptorsBesidePorts) / kDescriptorsPerPort
                                 : 0;
    return std::to_string(ports) + " ports need about " + std::to_string(needed) +
           " open files, and this process may hold " + std::to_string(capacity) + ": give at most " +
           std::to_string(most) + " ports at once, or raise the limit (ulimit -n).";
}

std::vector<std::string> CheckFlashInputs(const TFlashSettings& settings)
{
    // Every problem at once. The inputs are the same for every port but its
    // name; a port that cannot be opened ends its own device's run alone.
    std::vector<std::string> problems;
    for (const std::string& port : settings.ports) {
        problems = update::InputProblems({port, settings.user, settings.password, settings.address});
        if (!problems.empty())
            break;
    }
    // An address refused for its form is not looked up as well.
    if (!settings.anyAddress && update::IsIPv4DottedQuad(settings.address) && update::IsHostAddress(settings.address)) {
        if (std::string problem = update::AddressNotOnThisPc(settings.address, settings.localAddresses);
            !problem.empty())
            problems.push_back(problem + " Give --any-address to use it all the same.");
    }
    for (std::string& problem : update::ImageProblems(settings.imagesDir))
        problems.push_back(std::move(problem));
    if (const std::string problem = CheckReportPath(settings.jsonPath); !problem.empty())
        problems.push_back(problem);
    if (const std::string problem = CheckPortCount(settings.ports.size(), orb::OpenFileCapacity());
        !problem.empty())
        problems.push_back(problem);
    return problems;
}

void TImages::Add(const std::string& name, std::string data)
{
    prints_.push_back(update::PrintOf(name, data));
    images_[name] = std::make_shared<const std::string>(std::move(data));
}

std::string TImages::Sha256Of(const std::string& name) const
{
    for (const update::TImagePrint& print : prints_)
        if (print.file == name)
            return print.sha256;
    return {};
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
        const std::string cannot = "The image file \"" + name + "\" in " + dir;
        std::string data;
        try {
            // The rule the TFTP server keeps for the files it serves: a link
            // that leads out of the folder is refused, not followed.
            const std::unique_ptr<orb::TStream> file(orb::TFileStream::OpenReadBeneath(dir, name, orb::smDenyWrite));
            // One buffer of the file's size, moved from here on: an image of
            // 500 MB takes 500 MB.
            const std::int64_t size = file->Size();
            data = orb::ReadRest<std::string>(*file);
            if (data.size() != std::size_t(size))
                throw orb::Exception(cannot + " changed while it was read.");
        } catch (const orb::EFAccessRefused& error) {
            const std::string& text = error.Message();
            const std::size_t because = text.find("refused: ");
            throw orb::Exception(cannot + " is refused: " +
                                 (because == std::string::npos ? text : text.substr(because + 9)) +
                                 " (the TFTP server would not serve it either).");
        } catch (const orb::EFOpenError& error) {
            throw orb::Exception(cannot + " cannot be read: " + error.Message());
        } catch (const orb::EReadError& error) {
            throw orb::Exception(cannot + " cannot be read: " + error.Message());
        }
        // Checked before; this catches a file emptied since.
        if (data.empty())
            throw orb::Exception(cannot + " is empty.");
        images.Add(name, std::move(data));
    }
    return images;
}

}  // namespace orb::flash
