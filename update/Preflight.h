// The checks made before the first line of a run is sent: every input fits
// its line and makes sense, and both images can be served. A run that fails
// one of them sends nothing and leaves the device as it was.
//
// Pure functions over the inputs and the image folder; any thread. Each
// returns an empty text when all is well, otherwise the reason for the
// operator.
#pragma once

#include "platform/PortAccess.h"

#include <string>
#include <string_view>
#include <vector>

namespace orb::update {

struct TRunInputs {
    std::string port;
    std::string user;
    std::string password;
    std::string address;
};

// The image files the script orders the device to load, in script order:
// the last word of each address line, each name once.
std::vector<std::string> ImageNames();

// Four decimal numbers from 0 to 255 with a dot between each, no sign, no
// blank and no leading zero (boot loaders read "010" as octal).
bool IsIPv4DottedQuad(std::string_view text);

// One input that goes into a command line (`field`: "user name",
// "password", "local IP address"): no control character, which would split
// the line or change what the console does with it (0x00 to 0x1F, 0x7F),
// and at most `limit` bytes, counted as they go over the wire. The reason
// names the input, never its text.
std::string CheckLineInput(const char* field, std::string_view text, std::size_t limit);

// A dotted quad that names one host: not in 0.0.0.0/8 ("this network"), not
// multicast (224/4), not reserved or broadcast (240/4, 255.255.255.255).
bool IsHostAddress(std::string_view dottedQuad);

// A port name is given, every input fits its line, the address is a host's
// dotted quad. InputProblems names every input that fails, in the order of
// the inputs; CheckInputs the first.
std::vector<std::string> InputProblems(const TRunInputs& inputs);
std::string CheckInputs(const TRunInputs& inputs);

// Empty when `address` is one of `localAddresses` (this PC's); otherwise why
// the run would cost the device's whole wait: it fetches from a machine that
// does not serve the images.
std::string AddressNotOnThisPc(const std::string& address, const std::vector<std::string>& localAddresses);

// Every image of ImageNames() is a regular, readable, non-empty file in
// `folder`. ImageProblems names every image that fails; CheckImages the
// first.
std::vector<std::string> ImageProblems(const std::string& folder);
std::string CheckImages(const std::string& folder);

// The reason for the operator when the port `name` cannot be opened, with
// its fix where one is known.
std::string PortOpenFailure(const std::string& name, const TPortAccess& access);

}  // namespace orb::update
