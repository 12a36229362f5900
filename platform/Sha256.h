// SHA-256 of bytes, from the system's maintained implementation (libcrypto
// on Linux, BCrypt on Windows): the fingerprint of an image that the run log
// and the report name.
//
// One object per digest, used by one thread at a time. A failure of the
// system's functions raises orb::Exception.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orb {

class TSha256 {
public:
    TSha256();
    ~TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;

    void Add(const void* data, std::size_t size);
    // The digest of everything added, in lower-case hex (64 characters).
    // The object is spent afterwards.
    std::string HexDigest();

private:
    struct TState;
    std::unique_ptr<TState> state_;
};

// The digest of `bytes` at once.
std::string Sha256Hex(std::string_view bytes);

// `size` bytes in lower-case hex, two digits a byte.
std::string HexOf(const unsigned char* bytes, std::size_t size);

}  // namespace orb
