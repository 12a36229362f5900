/*
 * Moves datagrams between sockets and handlers for a UDP server and a client. SetActive binds the
 * sockets, then starts a listener thread that loops over ReceiveOne, which hands over one datagram
 * at a time. While a handler runs, current_ names the socket the datagram came in on, and the
 * server's SendBuffer replies from it. Deactivation must join the thread before the sockets go, as
 * the thread keeps bare pointers to them. The client has no thread: a receive blocks its caller
 * and yields a view of the client's own buffer.
 */
#include "platform/Udp.h"

#include "platform/Thread.h"

namespace {
// How long the receiving thread waits before it looks at its stop flag.
constexpr int kListenerWakeMs = 500;
}  // namespace

// Lives for one activation. Socket pointers, buffer size and ThreadedEvent are taken at
// construction, so a later change on the server counts from the next activation.
class TIdUDPServer::TListenerThread : public orb::TThread {
public:
    explicit TListenerThread(TIdUDPServer* server)
        : orb::TThread(true), server_(server), buffer_(std::size_t(server->bufferSize_)),
          threaded_(server->ThreadedEvent)
    {
        for (auto& s : server->sockets_)
            sockets_.push_back(s.get());
    }
    ~TListenerThread() override
    {
        // Joined here, while buffer_ and sockets_ still exist, because Execute uses both until it
        // ends.
        Terminate();
        WaitFor();
    }

protected:
    void Execute() override
    {
        while (!Terminated()) {
            try {
                ReceiveOne();
            } catch (const orb::ESynchronizeAborted&) {
                // No UI thread: the datagram is dropped, the loop waits to be stopped.
            } catch (...) {
                // The handler has answered the sender already; one bad
                // datagram must not end the listener.
            }
        }
    }

private:
    void ReceiveOne()
    {
        // One socket (the default binding): the receive is the wait, one
        // call a datagram. Several: a wait on all, then the receive.
        int wait = kListenerWakeMs;
        orb::net::UdpSocket* socket = sockets_.front();
        if (sockets_.size() > 1) {
            const int index =
                orb::net::UdpSocket::WaitReadable(sockets_.data(), int(sockets_.size()), kListenerWakeMs);
            if (index < 0 || Terminated())
                return;
            socket = sockets_[std::size_t(index)];
            // The wait is already over, so the receive must not block again if the datagram has
            // vanished meanwhile.
            wait = 0;
        }
        std::size_t length = 0;
        std::string address;
        int port = 0;
        if (!socket->ReceiveFrom(buffer_.data(), buffer_.size(), wait, length, address, port) ||
            Terminated())
            return;
        const auto handle = [&] {
            server_->current_ = socket;
            // Clears current_ on every way out, also when the handler throws; otherwise later
            // sends would keep using this socket.
            struct Reset {
                TIdUDPServer* s;
                ~Reset() { s->current_ = nullptr; }
            } reset{server_};
            // With the default 8192 bytes, a datagram of exactly 8192 is delivered, while one of
            // 9000 goes to DoUDPReadTooLong, since the buffer holds only its start.
            if (length > buffer_.size())
                server_->DoUDPReadTooLong(length, address, port);
            else
                server_->DoUDPRead(std::span(buffer_.data(), length), address, port);
        };
        if (threaded_)
            handle();
        else
            orb::ui::Synchronize(handle);
    }

    TIdUDPServer* server_;
    std::vector<orb::net::UdpSocket*> sockets_;
    std::vector<std::uint8_t> buffer_;
    const bool threaded_;
};

TIdUDPServer::TIdUDPServer(orb::TComponent* owner) : orb::TComponent(owner) {}

TIdUDPServer::~TIdUDPServer()
{
    try {
        SetActive(false);
    } catch (...) {
        // Destructors report nothing: closing cannot be undone anyway.
    }
}

void TIdUDPServer::SetActive(bool active)
{
    if (active == active_)
        return;
    if (!active) {
        // Must come before sockets_.clear(). An idle listener may take up to kListenerWakeMs to
        // notice the stop.
        listener_.reset();  // stops and joins the thread
        sockets_.clear();
        active_ = false;
        return;
    }
    // A copy, so the default binding added below never enters bindings_ and a new DefaultPort
    // counts at the next activation.
    std::vector<TIdSocketBinding> wanted = bindings_;
    if (wanted.empty()) {
        if (defaultPort_ < 1)
            throw EIdNoBindingsSpecified();
        wanted.push_back({"0.0.0.0", defaultPort_});
    }
    // Kept local until all are bound: if the second bind throws, unwinding closes the first and
    // the server is still inactive.
    std::vector<std::unique_ptr<orb::net::UdpSocket>> sockets;
    for (const auto& b : wanted) {
        auto socket = std::make_unique<orb::net::UdpSocket>();
        socket->Bind(b.IP, b.Port);
        sockets.push_back(std::move(socket));
    }
    // Filled before the listener is built, because its constructor copies the pointers from here.
    sockets_ = std::move(sockets);
    try {
        auto listener = std::make_unique<TListenerThread>(this);
        listener->SetName("orb udp");
        listener->Start();
        listener_ = std::move(listener);
    } catch (...) {
        sockets_.clear();
        throw;
    }
    active_ = true;
}

int TIdUDPServer::LocalPort() const { return sockets_.empty() ? 0 : sockets_.front()->LocalPort(); }

void TIdUDPServer::SendBuffer(const std::string& address, int port,
                              std::span<const std::uint8_t> data)
{
    // Any send made while a handler runs leaves from that handler's socket, so the peer sees the
    // reply come from the port it wrote to.
    orb::net::UdpSocket* socket = current_.load();
    if (!socket) {
        if (sockets_.empty())
            throw EIdException("The UDP server is not active");
        socket = sockets_.front().get();
    }
    socket->SendTo(address, port, data.data(), data.size());
}

// Only waits; the datagram stays queued for the client's ReceiveBuffer. Index 0 is the client, so
// -1 (time out) and 1 or more (a server socket) both give false.
bool TIdUDPServer::WaitForClient(TIdUDPClient& client, int timeoutMs)
{
    std::vector<orb::net::UdpSocket*> watched;
    watched.reserve(sockets_.size() + 1);
    // The first readable one counts: the client's is first.
    watched.push_back(&client.socket_);
    for (auto& s : sockets_)
        watched.push_back(s.get());
    return orb::net::UdpSocket::WaitReadable(watched.data(), int(watched.size()), timeoutMs) == 0;
}

void TIdUDPServer::DoUDPRead(std::span<const std::uint8_t> data, const std::string& peerIP,
                             int peerPort)
{
    if (OnUDPRead)
        OnUDPRead(this, data, peerIP, peerPort);
}

void TIdUDPServer::DoUDPReadTooLong(std::size_t, const std::string&, int) {}

const orb::net::Endpoint& TIdUDPClient::Remote()
{
    // Parsed once and kept until SetHost or SetPort clears resolved_. If From throws, the flag
    // stays false and the next call tries again.
    if (!resolved_) {
        remote_ = orb::net::Endpoint::From(host_, port_);
        resolved_ = true;
    }
    return remote_;
}

void TIdUDPClient::SendBuffer(std::span<const std::uint8_t> data)
{
    socket_.SendTo(Remote(), data.data(), data.size());
}

void TIdUDPClient::SendBuffer(const std::string& address, int port,
                              std::span<const std::uint8_t> data)
{
    socket_.SendTo(address, port, data.data(), data.size());
}

bool TIdUDPClient::ReceiveBuffer(std::span<const std::uint8_t>& data, std::string& peerIP,
                                 int& peerPort)
{
    orb::net::Endpoint from;
    try {
        if (!ReceiveBuffer(data, from))
            return false;
    } catch (const EIdUDPReceiveError& e) {
        // The exception carries the sender, so the caller learns whom to answer even though no
        // data is returned.
        peerIP = e.PeerAddress;
        peerPort = e.PeerPort;
        throw;
    }
    peerIP = from.Address();
    peerPort = from.port;
    return true;
}

bool TIdUDPClient::ReceiveBuffer(std::span<const std::uint8_t>& data, orb::net::Endpoint& from)
{
    std::size_t length = 0;
    if (!socket_.ReceiveFrom(buffer_.data(), buffer_.size(), receiveTimeout_, length, from))
        return false;
    // The datagram has left the socket's queue by now, so after either throw the next receive goes
    // on to the following one.
    if (length == 0)
        throw EIdUDPReceiveError("UDP Receive Error = 0.", from.Address(), from.port);
    if (length > buffer_.size())
        throw EIdUDPReceiveError("UDP datagram of " + std::to_string(length) +
                                     " bytes is longer than the receive buffer of " +
                                     std::to_string(buffer_.size()) + " bytes",
                                 from.Address(), from.port);
    // A view, not a copy: SetBufferSize may also invalidate it, as it resizes buffer_.
    data = std::span<const std::uint8_t>(buffer_.data(), length);
    return true;
}
