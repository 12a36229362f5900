// Which bytes an image held: its size and SHA-256. Taken at a run's start
// and of every transfer's bytes, so that the log and the report prove which
// image the device got, and a file changed in between is found.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orb::update {

struct TImagePrint {
    std::string file;
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
};

TImagePrint PrintOf(const std::string& file, std::string_view bytes);

// Reads every image of ImageNames() beneath `folder` (a link leading out is
// refused, as the TFTP server refuses it) and prints it. Raises
// orb::Exception naming the file when one cannot be read.
std::vector<TImagePrint> PrintImages(const std::string& folder);

// The line "1.dat 70000 bytes, SHA-256 <hex>".
std::string PrintText(const TImagePrint& print);

// The first 12 hex digits and "...", for a box: the log has them whole.
std::string ShortDigest(const std::string& sha256);

}  // namespace orb::update
