/*
 * Computes the digest in one libcrypto EVP context, which the constructor sets up, Add feeds and
 * HexDigest finishes.
 */
#include "platform/Sha256.h"

#include "platform/Exception.h"

#include <openssl/evp.h>

namespace orb {

struct TSha256::TState {
    EVP_MD_CTX* context = nullptr;
    // Runs also when the constructor throws, as state_ is already built by then; EVP_MD_CTX_free
    // accepts null.
    ~TState() { EVP_MD_CTX_free(context); }
};

TSha256::TSha256() : state_(new TState)
{
    state_->context = EVP_MD_CTX_new();
    if (!state_->context || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1)
        throw orb::Exception("SHA-256 is not available from libcrypto");
}

TSha256::~TSha256() = default;

void TSha256::Add(const void* data, std::size_t size)
{
    if (size && EVP_DigestUpdate(state_->context, data, size) != 1)
        throw orb::Exception("SHA-256: libcrypto refused the data");
}

std::string TSha256::HexDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Sets length to the bytes written: 32 for SHA-256, though the buffer holds more.
    if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1)
        throw orb::Exception("SHA-256: libcrypto could not finish the digest");
    return HexOf(digest, length);
}

}  // namespace orb
