// UDP server and client components.
//
// TIdUDPServer listens on its bindings (by default one: all IPv4 interfaces,
// port DefaultPort). While active, a receiving thread waits for datagrams,
// waking at least once a second to see whether it must stop, and hands each
// datagram with its sender's dotted address and port to the UI thread
// (DoUDPRead), waiting until that returns before it takes the next one;
// with ThreadedEvent it calls DoUDPRead itself, and nothing waits on the UI
// thread.
// Replies leave from the bound socket (SendBuffer). Activate and deactivate
// on the UI thread; deactivation stops the thread and closes the sockets. A
// failure escaping DoUDPRead is dropped: nothing a peer sends stops the
// listener.
//
// TIdUDPClient is one unbound socket talking to one remote address and
// port: the system picks the local port at the first send (unless it is
// given a socket bound beforehand). It is used by one thread at a time.
#pragma once

#include "platform/Component.h"
#include "platform/IdException.h"
#include "platform/UdpSocket.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

using TIdBytes = std::vector<std::uint8_t>;

class TIdUDPClient;

// Anything that can send one datagram to a given IPv4 address and port.
class TIdUDPBase {
public:
    virtual ~TIdUDPBase() = default;
    virtual void SendBuffer(const std::string& address, int port,
                            std::span<const std::uint8_t> data) = 0;
};

struct TIdSocketBinding {
    std::string IP;  // empty or "0.0.0.0": all interfaces
    int Port = 0;
};

class TIdUDPServer : public orb::TComponent, public TIdUDPBase {
public:
    using TUDPReadEvent = std::function<void(TIdUDPServer* sender, std::span<const std::uint8_t> data,
                                             const std::string& peerIP, int peerPort)>;

    explicit TIdUDPServer(orb::TComponent* owner);
    ~TIdUDPServer() override;

    std::vector<TIdSocketBinding>& Bindings() { return bindings_; }
    int DefaultPort() const { return defaultPort_; }
    void SetDefaultPort(int port) { defaultPort_ = port; }
    int BufferSize() const { return bufferSize_; }
    void SetBufferSize(int size) { bufferSize_ = size; }
    bool Active() const { return active_; }
    // Binds every binding and starts the receiving thread, or raises
    // (EIdCouldNotBindSocket, EIdNoBindingsSpecified, EIdSocketError) and
    // stays inactive.
    void SetActive(bool active);
    // The local port of the first bound socket (useful when bound to port 0).
    int LocalPort() const;

    TUDPReadEvent OnUDPRead;
    // DoUDPRead on the receiving thread instead of the UI thread; set before
    // activation.
    bool ThreadedEvent = false;

    // Sends from the socket the current datagram arrived on (the first one
    // outside DoUDPRead).
    void SendBuffer(const std::string& address, int port,
                    std::span<const std::uint8_t> data) override;

    // Receiving thread only (DoUDPRead with ThreadedEvent): waits up to
    // timeoutMs for a datagram to `client`. True when one is there, also
    // when requests wait too; false when the time ran out or a datagram
    // came to the server's own sockets first.
    bool WaitForClient(TIdUDPClient& client, int timeoutMs);

protected:
    // UI thread (or the receiving thread), one datagram at a time. The
    // default fires OnUDPRead.
    virtual void DoUDPRead(std::span<const std::uint8_t> data, const std::string& peerIP,
                           int peerPort);
    // UI thread: a datagram of `length` bytes, longer than BufferSize,
    // arrived and was not taken. The default drops it.
    virtual void DoUDPReadTooLong(std::size_t length, const std::string& peerIP, int peerPort);

private:
    class TListenerThread;
    friend class TListenerThread;

    std::vector<TIdSocketBinding> bindings_;
    int defaultPort_ = 0;
    int bufferSize_ = 8192;
    bool active_ = false;
    std::vector<std::unique_ptr<orb::net::UdpSocket>> sockets_;
    std::atomic<orb::net::UdpSocket*> current_{nullptr};  // set during DoUDPRead
    std::unique_ptr<TListenerThread> listener_;
};

class TIdUDPClient : public TIdUDPBase {
public:
    TIdUDPClient() = default;

    const std::string& Host() const { return host_; }
    void SetHost(std::string host)
    {
        host_ = std::move(host);
        resolved_ = false;
    }
    int Port() const { return port_; }
    void SetPort(int port)
    {
        port_ = port;
        resolved_ = false;
    }
    // Host:Port in numbers.
    const orb::net::Endpoint& Remote();
    int ReceiveTimeout() const { return receiveTimeout_; }
    void SetReceiveTimeout(int ms) { receiveTimeout_ = ms; }
    // The largest datagram a receive accepts.
    std::size_t BufferSize() const { return buffer_.size(); }
    void SetBufferSize(std::size_t size) { buffer_.resize(size); }
    // 0 until the first send has bound the socket.
    int LocalPort() const { return socket_.LocalPort(); }

    // To Host:Port.
    void SendBuffer(std::span<const std::uint8_t> data);
    void SendBuffer(const std::string& address, int port,
                    std::span<const std::uint8_t> data) override;

    // Waits up to ReceiveTimeout ms for one datagram. Returns false when the
    // time ran out; otherwise `data` views the datagram inside the client's
    // own buffer (valid until the next receive) and the sender is in
    // peerIP/peerPort. An empty datagram raises "UDP Receive Error = 0.", one
    // longer than BufferSize raises too (both EIdUDPReceiveError).
    bool ReceiveBuffer(std::span<const std::uint8_t>& data, std::string& peerIP, int& peerPort);
    // The same with the sender in numbers.
    bool ReceiveBuffer(std::span<const std::uint8_t>& data, orb::net::Endpoint& from);

    void Close() { socket_.Close(); }
    // Talks through `socket` (made beforehand, bound or not) instead of one
    // of its own, so that its first send creates nothing.
    void UseSocket(orb::net::UdpSocket socket) { socket_ = std::move(socket); }

private:
    friend class TIdUDPServer;  // WaitForClient

    orb::net::UdpSocket socket_;
    std::string host_;
    int port_ = 0;
    orb::net::Endpoint remote_;
    bool resolved_ = false;
    int receiveTimeout_ = -1;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(8192);
};
