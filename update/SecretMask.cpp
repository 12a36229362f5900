#include "update/SecretMask.h"

#include <algorithm>

namespace orb::update {
namespace {

// `text` with every occurrence of `secret` replaced; `end` receives where
// the text after the last occurrence begins.
std::string Replaced(std::string_view text, const std::string& secret, std::size_t& end)
{
    std::string out;
    end = 0;
    if (secret.empty())
        return out;
    for (std::size_t at; (at = text.find(secret, end)) != std::string_view::npos; end = at + secret.size()) {
        out.append(text.substr(end, at - end));
        out += kPasswordMask;
    }
    return out;
}

}  // namespace

std::string TSecretMask::Whole(std::string_view text) const
{
    std::size_t end = 0;
    std::string out = Replaced(text, secret_, end);
    out.append(text.substr(end));
    return out;
}

std::string TSecretMask::Feed(std::string_view bytes)
{
    if (secret_.empty())
        return std::string(bytes);
    const std::string text = carry_ + std::string(bytes);
    std::size_t end = 0;
    std::string out = Replaced(text, secret_, end);
    // The longest tail that the next chunk could complete to the secret.
    const std::string_view rest = std::string_view(text).substr(end);
    std::size_t keep = std::min(rest.size(), secret_.size() - 1);
    while (keep > 0 && rest.substr(rest.size() - keep) != std::string_view(secret_).substr(0, keep))
        --keep;
    out.append(rest.substr(0, rest.size() - keep));
    carry_ = std::string(rest.substr(rest.size() - keep));
    return out;
}

std::string TSecretMask::Flush()
{
    std::string tail;
    tail.swap(carry_);
    return tail;
}

}  // namespace orb::update
