// The failure type every component of the program raises.
//
// A failure carries one message text. The window shows it in the standard
// error box; threads that hand work to the UI thread get it back unchanged.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace orb {

class Exception : public std::exception {
public:
    explicit Exception(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& Message() const noexcept { return message_; }

private:
    std::string message_;
};

}  // namespace orb
