/*
 * Fingerprints images, either from bytes already in memory or by reading each file of the script's
 * image list from disk. The prints keep that list's order, and one unreadable file gives up the
 * whole list.
 */
#include "update/ImagePrint.h"

#include "platform/Exception.h"
#include "platform/Sha256.h"
#include "platform/Stream.h"
#include "update/Preflight.h"

#include <memory>

namespace orb::update {

TImagePrint PrintOf(const std::string& file, std::string_view bytes)
{
    return {file, bytes.size(), Sha256Hex(bytes)};
}

std::vector<TImagePrint> PrintImages(const std::string& folder)
{
    std::vector<TImagePrint> prints;
    for (const std::string& name : ImageNames()) {
        try {
            const std::unique_ptr<TStream> file(TFileStream::OpenReadBeneath(folder, name, smDenyWrite));
            TSha256 digest;
            std::uint64_t size = 0;
            char buffer[65536];
            // Hashed in pieces of at most 64 KiB, so memory use does not grow with the image; a
            // read of 0 bytes ends the file.
            while (const std::size_t n = file->Read(buffer, sizeof buffer)) {
                digest.Add(buffer, n);
                size += n;
            }
            prints.push_back({name, size, digest.HexDigest()});
        } catch (const orb::Exception& error) {
            throw orb::Exception("The image file \"" + name + "\" in " + folder +
                                 " cannot be read: " + error.Message());
        }
    }
    return prints;
}

std::string PrintText(const TImagePrint& print)
{
    return print.file + " " + std::to_string(print.size) + " bytes, SHA-256 " + print.sha256;
}

std::string ShortDigest(const std::string& sha256)
{
    // A digest under 12 characters is kept whole before the dots.
    return sha256.substr(0, 12) + "...";
}

}  // namespace orb::update
