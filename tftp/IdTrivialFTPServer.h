// The TFTP server component and its transfer threads.
//
// TIdTrivialFTPServer listens on UDP port 69 (DefaultPort) of all IPv4
// interfaces. Each request datagram is handled on the UI thread: taken
// apart, checked, its file opened in the working directory (or supplied by
// a hook), and handed to a transfer thread of its own; a refused request is
// answered with one ERROR packet from port 69 and changes nothing. A
// transfer thread talks to its peer from a port of its own, in lock-step
// or a window of blocks at a time when the full option policy granted one,
// releases itself at the end and reports the end on the UI thread through
// ReportTransferComplete. Transfers still running when the server is
// destroyed finish without reporting.
#pragma once

#include "platform/Stream.h"
#include "platform/Thread.h"
#include "platform/Udp.h"
#include "tftp/TftpPackets.h"
#include "tftp/TftpTransfer.h"

#include <functional>
#include <memory>
#include <string>

class TIdTrivialFTPServer;

struct TPeerInfo {
    std::string Address;  // dotted IPv4
    int PortNumber = 0;
};

using TAccessFileEvent =
    std::function<void(TIdTrivialFTPServer* sender, std::string& fileName,
                       const TPeerInfo& peerInfo, bool& grantAccess, orb::TStream*& aStream,
                       bool& freeStreamOnComplete)>;
using TTransferCompleteEvent =
    std::function<void(TIdTrivialFTPServer* sender, bool success, const TPeerInfo& peerInfo,
                       orb::TStream* aStream, bool writeOperation)>;

// Lets a transfer find out on the UI thread whether its server still exists.
struct TIdTFTPServerLink {
    TIdTrivialFTPServer* Server;  // cleared by the server's destructor; UI thread only
};

class TIdTrivialFTPServer : public TIdUDPServer {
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
    // run (UI thread); empty otherwise and for a successful transfer.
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

    std::shared_ptr<TIdTFTPServerLink> link_;
    std::string transferError_;  // UI thread; set by the reporting transfer

    friend class TIdTFTPServerThread;
};

// "UDP port 69 is in use by in.tftpd (pid 812)." when the system tells who
// holds the port, else "UDP port 69 is in use by another socket.": the
// line each front end adds to the failure of binding a port in use.
std::string PortInUseText(int port);

// True when `fileName` is absolute or could lead out of the served
// directory: a leading slash or backslash, a colon, or a ".." component.
bool IsUnsafeFileName(const std::string& fileName);

// Which way a transfer carries its file.
enum class TTransferDirection {
    tdSend,     // a read request: the file goes to the peer
    tdReceive,  // a write request: the file comes from the peer
};

class TIdTFTPServerThread : public orb::TThread {
public:
    // Creates a transfer and starts it. The thread owns itself from here;
    // the caller keeps no reference. Every transfer is carried out in octet
    // mode (see HandleReadRequest).
    static void StartTransfer(TIdTrivialFTPServer* server, std::shared_ptr<TIdTFTPServerLink> link,
                              TTransferDirection direction, const TPeerInfo& peerInfo, orb::TStream* stream,
                              bool ownsStream, const TTftpOptions& options);

    ~TIdTFTPServerThread() override;

protected:
    TIdTFTPServerThread(TIdTrivialFTPServer* server, std::shared_ptr<TIdTFTPServerLink> link,
                        TTransferDirection direction, const TPeerInfo& peerInfo, orb::TStream* stream,
                        bool ownsStream, const TTftpOptions& options);
    void Execute() override;

private:
    void Transfer();
    // ERROR 5 to a sender that is not the peer.
    void TellOff(const orb::net::Endpoint& sender);
    void Finish();
    bool Receiving() const { return Direction == TTransferDirection::tdReceive; }

    orb::TStream* Stream;
    std::unique_ptr<TIdUDPClient> Channel;
    TTftpOptions Options;
    // Becomes Success of the completion report: a read transfer's last block
    // was acknowledged by the peer, a write transfer's was stored and
    // acknowledged to it. Not "Finished", which TThread has already.
    bool LastBlockAcknowledged = false;
    bool OwnsStream;
    // What ended a failed transfer, for TransferError() of the report.
    std::string FailureText;
    TIdTrivialFTPServer* Server;
    std::shared_ptr<TIdTFTPServerLink> link_;
    TTftpTimings Timings;
    TTransferDirection Direction;
};
