// The inputs of the last run, offered again at the next start: the serial
// port, the address and the user name, never the password.
//
// Each screen keeps them in its system's per-user store (the registry under
// HKEY_CURRENT_USER on Windows, Qt's settings on Linux) and uses the rules
// below, on the UI thread. A store that cannot be read gives empty texts; one
// that cannot be written is left as it was, without a word: remembering is a
// convenience, never a reason to stop a run.
#pragma once

#include <string>
#include <vector>

namespace orb::window {

struct TRememberedInputs {
    std::string port;
    std::string address;
    std::string userName;
};

// Where the per-user store keeps them: a key (a settings group) and one
// value name per input.
constexpr const char* kRememberedCompany = "Orbeline";
constexpr const char* kRememberedProduct = "Update Tool";
constexpr const char* kRememberedPortValue = "Port";
constexpr const char* kRememberedAddressValue = "Address";
constexpr const char* kRememberedUserNameValue = "User name";

// The entry of a list to select at start: the remembered text when the list
// still holds it, else the first entry as without a memory; -1 for an empty
// list. A port or an address that has gone away is never selected.
int EntryToSelect(const std::vector<std::string>& entries, const std::string& remembered);

}  // namespace orb::window
