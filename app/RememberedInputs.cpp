/*
 * Picks a list's start index by exact, case-sensitive comparison.
 */
#include "app/RememberedInputs.h"

#include <algorithm>

namespace orb::window {

int EntryToSelect(const std::vector<std::string>& entries, const std::string& remembered)
{
    if (entries.empty())
        return -1;
    if (remembered.empty())
        return 0;
    const auto found = std::find(entries.begin(), entries.end(), remembered);
    // The first of equal entries wins; for A, B, remembered B gives 1 and C gives 0.
    return found == entries.end() ? 0 : int(found - entries.begin());
}

}  // namespace orb::window
