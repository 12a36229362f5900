// One TFTP transfer on a thread of its own while it runs, and what it
// reports at its end.
//
// The server starts a transfer with StartTransfer and keeps no reference:
// the thread owns itself, talks to its peer from a port of its own, and
// hands its end to a TTransferSink on the UI thread (a transfer started
// away from the UI thread: on the thread that carries it). The sink is reached
// through a TTransferSinkLink that its owner clears when it goes, so a
// transfer that outlives its server finishes without reporting.
#pragma once

#include "platform/Stream.h"
#include "platform/Thread.h"
#include "platform/Udp.h"
#include "tftp/TftpPackets.h"
#include "tftp/TftpTransfer.h"

#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>

struct TPeerInfo {
    std::string Address;  // dotted IPv4
    int PortNumber = 0;
};

// Which way a transfer carries its file.
enum class TTransferDirection {
    tdSend,     // a read request: the file goes to the peer
    tdReceive,  // a write request: the file comes from the peer
};

// What a transfer tells at its end, on the UI thread.
class TTransferSink {
public:
    // `success`: the last block was acknowledged (sent) or stored and
    // acknowledged (received). `stream` is null when the transfer owned it
    // (already freed), else the caller's. `failureText` says what ended a
    // failed transfer; empty on success.
    virtual void TransferEnded(bool success, const TPeerInfo& peer, orb::TStream* stream,
                               bool writeOperation, const std::string& failureText) = 0;

protected:
    ~TTransferSink() = default;
};

// Lets a transfer find out whether its sink still exists.
struct TTransferSinkLink {
    // Cleared by the sink's owner when it goes, on the UI thread under Mutex.
    TTransferSink* Sink = nullptr;
    // Held by a transfer that reports on its own thread, for the whole
    // report: such reports come one at a time and never wait for the UI
    // thread. Reports on the UI thread need it not.
    std::mutex Mutex;

    // The requests whose transfer runs, as they arrived with their sender
    // (RequestKey): the same request again from the same port is the peer
    // repeating it, which that transfer answers; a second transfer could
    // only be refused by the peer. A transfer takes its request out as it
    // ends.
    std::mutex RequestsMutex;
    std::set<std::string> Requests;
};

std::string RequestKey(std::span<const std::uint8_t> request, const std::string& peerIP, int peerPort);

class TIdTFTPServerThread : public orb::TThread {
public:
    // Creates a transfer and starts it on a thread kept from an earlier
    // transfer when one is idle, else a new one. The transfer owns itself
    // from here; the caller keeps no reference. Every transfer is carried
    // out in octet mode (see TIdTrivialFTPServer::HandleReadRequest).
    // `beginHere`: the first packet (or window) goes out on the calling
    // thread (never the UI thread) first. `socket`, when open, is the transfer's own socket,
    // made beforehand; else the transfer makes one. `listener` (with
    // beginHere, on its receiving thread): the peer's first answer is
    // awaited here for a moment, until a request comes, and taken here
    // (before a request that came with it); a transfer that it ends (a
    // file of one block) ends and reports here, with no other thread woken.
    static void StartTransfer(std::shared_ptr<TTransferSinkLink> link, const TTftpTimings& timings,
                              TTransferDirection direction, const TPeerInfo& peerInfo,
                              orb::TStream* stream, bool ownsStream, const TTftpOptions& options,
                              bool beginHere = false, orb::net::UdpSocket socket = {},
                              TIdUDPServer* listener = nullptr, std::string request = {});

    ~TIdTFTPServerThread() override;

protected:
    TIdTFTPServerThread(std::shared_ptr<TTransferSinkLink> link, const TTftpTimings& timings,
                        TTransferDirection direction, const TPeerInfo& peerInfo, orb::TStream* stream,
                        bool ownsStream, const TTftpOptions& options);
    void Execute() override;

private:
    // The transfer from where it stands to its end and report; with
    // `oneAnswer`, only up to the wait after the first receive: false then
    // when it stopped there.
    bool Run(bool oneAnswer);
    // The transfer's set-up and its first packet or window.
    void Begin();
    bool Transfer(bool oneAnswer);
    // ERROR 5 to a sender that is not the peer.
    void TellOff(const orb::net::Endpoint& sender);
    void Finish();
    // Takes this transfer's request out of the link's running ones.
    void ForgetRequest();
    bool Receiving() const { return Direction == TTransferDirection::tdReceive; }

    orb::TStream* Stream;
    std::unique_ptr<TIdUDPClient> Channel;
    TTftpOptions Options;
    // Becomes `success` of the report: a read transfer's last block was
    // acknowledged by the peer, a write transfer's was stored and
    // acknowledged to it. Not "Finished", which TThread has already.
    bool LastBlockAcknowledged = false;
    bool OwnsStream;
    // What ended a failed transfer, for the report.
    std::string FailureText;
    std::shared_ptr<TTransferSinkLink> link_;
    TTftpTimings Timings;
    TTransferDirection Direction;
    std::unique_ptr<TTftpTransfer> transfer_;
    std::exception_ptr beginFailure_;  // Begin failed before the thread ran
    bool reportHere_ = false;  // the end is reported on the transfer's own thread
    std::string request_;      // RequestKey, or empty when not started by a request
};
