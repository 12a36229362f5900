/*
 * Turns bytes into lower-case hex, either as they stand or as their SHA-256 digest.
 */
#include "platform/Sha256.h"

namespace orb {

std::string Sha256Hex(std::string_view bytes)
{
    TSha256 digest;
    digest.Add(bytes.data(), bytes.size());
    return digest.HexDigest();
}

std::string HexOf(const unsigned char* bytes, std::size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        // High digit first: 0xA5 gives 'a', then '5'.
        hex += kHex[bytes[i] >> 4];
        hex += kHex[bytes[i] & 15];
    }
    return hex;
}

}  // namespace orb
