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

// A port name is given, every input fits its line, the address is a dotted
// quad.
std::string CheckInputs(const TRunInputs& inputs);

// Every image of ImageNames() is a regular, readable, non-empty file in
// `folder`.
std::string CheckImages(const std::string& folder);

// The reason for the operator when the port `name` cannot be opened, with
// its fix where one is known.
std::string PortOpenFailure(const std::string& name, const TPortAccess& access);

}  // namespace orb::update
