// Failures of the network layer.
//
// EIdException is the base of every failure raised by the UDP layer and by
// the TFTP service built on it; it is a general failure (orb::Exception).
#pragma once

#include "platform/Exception.h"

#include <string>
#include <utility>

class EIdException : public orb::Exception {
public:
    using orb::Exception::Exception;
};

// A socket call failed; the message names the call and the system's reason.
class EIdSocketError : public EIdException {
public:
    EIdSocketError(std::string message, int errorCode)
        : EIdException(std::move(message)), errorCode_(errorCode)
    {
    }
    int ErrorCode() const { return errorCode_; }

private:
    int errorCode_;
};

class EIdCouldNotBindSocket : public EIdException {
public:
    EIdCouldNotBindSocket()
        : EIdException("Could not bind socket. Address and port are already in use.")
    {
    }
};

class EIdNoBindingsSpecified : public EIdException {
public:
    EIdNoBindingsSpecified() : EIdException("No bindings specified.") {}
};

// A received datagram could not be taken: it was empty or longer than the
// buffer. Carries its sender, so a caller can still tell who sent it.
class EIdUDPReceiveError : public EIdException {
public:
    EIdUDPReceiveError(std::string message, std::string peerAddress, int peerPort)
        : EIdException(std::move(message)), PeerAddress(std::move(peerAddress)),
          PeerPort(peerPort)
    {
    }
    std::string PeerAddress;
    int PeerPort;
};
