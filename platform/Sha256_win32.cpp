/*
 * Computes the digest through BCrypt: the constructor opens the algorithm, asks how much working
 * memory a hash needs and creates the hash in it; Add feeds it and HexDigest finishes it. A
 * failing status at these steps becomes an orb::Exception.
 */
#include "platform/Sha256.h"

#include "platform/Exception.h"

#include <windows.h>
#include <bcrypt.h>

#include <vector>

namespace orb {
namespace {

bool Ok(NTSTATUS status) { return status >= 0; }

}  // namespace

struct TSha256::TState {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The hash works inside this memory, so it must not be resized or freed before
    // BCryptDestroyHash.
    std::vector<UCHAR> object;
    ~TState()
    {
        // The hash goes first, while its provider is still open and `object` still exists. A
        // constructor that threw early leaves null handles here.
        if (hash)
            BCryptDestroyHash(hash);
        if (algorithm)
            BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

TSha256::TSha256() : state_(new TState)
{
    DWORD objectSize = 0;
    ULONG got = 0;
    if (!Ok(BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ||
        !Ok(BCryptGetProperty(state_->algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&objectSize),
                              sizeof objectSize, &got, 0)))
        throw orb::Exception("SHA-256 is not available from the system");
    state_->object.resize(objectSize);
    if (!Ok(BCryptCreateHash(state_->algorithm, &state_->hash, state_->object.data(), objectSize, nullptr, 0, 0)))
        throw orb::Exception("SHA-256 is not available from the system");
}

TSha256::~TSha256() = default;

void TSha256::Add(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const UCHAR*>(data);
    // BCryptHashData takes at most a ULONG at a time.
    while (size) {
        // With a 64-bit size, 2.5 GiB goes in as 1, 1 and 0.5 GiB.
        const ULONG piece = ULONG(size > 0x40000000u ? 0x40000000u : size);
        if (!Ok(BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), piece, 0)))
            throw orb::Exception("SHA-256: the system refused the data");
        bytes += piece;
        size -= piece;
    }
}

std::string TSha256::HexDigest()
{
    UCHAR digest[32];
    if (!Ok(BCryptFinishHash(state_->hash, digest, sizeof digest, 0)))
        throw orb::Exception("SHA-256: the system could not finish the digest");
    return HexOf(digest, sizeof digest);
}

}  // namespace orb
