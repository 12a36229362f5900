// The TFTP server component and its transfer threads.
//
// TIdTrivialFTPServer listens on UDP port 69 (DefaultPort) of all IPv4
// interfaces. Each request datagram is handled on the UI thread (with
// ThreadedEvent, on the receiving thread, hooks included): taken apart,
// checked, its file opened in the working directory (or supplied by a
// hook), and handed to a transfer thread of its own; a refused request is
// answered with one ERROR packet from port 69 and changes nothing. A
// transfer thread talks to its peer from a port of its own, in lock-step
// or a window of blocks at a time when the full option policy granted one,
// releases itself at the end and reports the end on the UI thread (with
// ThreadedEvent on the thread that carries it, which is the receiving
// thread when the peer's first answer ends it) through
// ReportTransferComplete.
// Transfers still running when the server is destroyed finish without
// reporting.
#pragma once

#include "platform/Stream.h"
#include "platform/Udp.h"
#include "tftp/IdTFTPServerThread.h"
#include "tftp/TftpPackets.h"
#include "tftp/TftpTransfer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class TIdTrivialFTPServer;

using TAccessFileEvent =
    std::function<void(TIdTrivialFTPServer* sender, std::string& fileName,
                       const TPeerInfo& peerInfo, bool& grantAccess, orb::TStream*& aStream,
                       bool& freeStreamOnComplete)>;
using TTransferCompleteEvent =
    std::function<void(TIdTrivialFTPServer* sender, bool success, const TPeerInfo& peerInfo,
                       orb::TStream* aStream, bool writeOperation)>;

class TIdTrivialFTPServer : public TIdUDPServer, private TTransferSink {
public:
    explicit TIdTrivialFTPServer(orb::TComponent* owner);
    ~TIdTrivialFTPServer() override;

    TTransferCompleteEvent OnTransferComplete;
    TAccessFileEvent OnReadFile;
    TAccessFileEvent OnWriteFile;
    // The resend and give-up times of the transfers started from here on.
    TTftpTimings TransferTimings;
    // How requests' options are taken (TftpPackets.h), from the next
    // request on. The window and the flasher keep the described policy.
    TOptionPolicy OptionPolicy = opDescribed;

    // Takes one request datagram; answers faults with an ERROR packet. TFTP
    // error kinds end there; other failures are raised again after the reply.
    virtual void HandleRequest(std::span<const std::uint8_t> data, const std::string& peerIP,
                               int peerPort);
    virtual void HandleReadRequest(std::string fileName, TTransferMode mode,
                                   const TPeerInfo& peerInfo, const TTftpOptions& options);
    virtual void HandleWriteRequest(std::string fileName, TTransferMode mode,
                                    const TPeerInfo& peerInfo, const TTftpOptions& options);
    virtual void ReportTransferComplete(bool success, const TPeerInfo& peerInfo,
                                        orb::TStream* aStream, bool writeOperation);

    // Why the transfer being reported ended without reaching its last
    // block, in words: the peer's ERROR code and text, "no answer for N s",
    // or the failure that ended it (a stream or socket error, an unexpected
    // packet). Set only while ReportTransferComplete and OnTransferComplete
    // run (UI thread; with ThreadedEvent the reporting transfer's thread,
    // one report at a time); empty otherwise and for a successful transfer.
    const std::string& TransferError() const { return transferError_; }

protected:
    void DoUDPRead(std::span<const std::uint8_t> data, const std::string& peerIP,
                   int peerPort) override;
    void DoUDPReadTooLong(std::size_t length, const std::string& peerIP, int peerPort) override;

private:
    // The common part of a read and a write request: the hook, then the
    // server's own file when the hook gave no stream.
    orb::TStream* AccessFile(const TAccessFileEvent& hook, std::string& fileName,
                             const TPeerInfo& peerInfo, bool write, const TTftpOptions& options,
                             bool& freeStreamOnComplete);

    void TransferEnded(bool success, const TPeerInfo& peer, orb::TStream* stream,
                       bool writeOperation, const std::string& failureText) override;

    // The next transfer's socket, bound to a port of its own beforehand:
    // made after a request's first packet has gone, not before it.
    orb::net::UdpSocket TakeSpareSocket();
    void PrepareSpareSocket();

    std::shared_ptr<TTransferSinkLink> link_;
    std::string transferError_;  // set by the reporting transfer
    // The request being handled (RequestKey), until a transfer takes it.
    std::string request_;
    std::mutex spareMutex_;
    orb::net::UdpSocket spare_;
};

// "UDP port 69 is in use by in.tftpd (pid 812)." when the system tells who
// holds the port, else "UDP port 69 is in use by another socket.": the
// line each front end adds to the failure of binding a port in use.
std::string PortInUseText(int port);
