#include "tftp/IdTrivialFTPServer.h"

#include "platform/NetInfo.h"

#include <filesystem>
#include <utility>

TIdTrivialFTPServer::TIdTrivialFTPServer(orb::TComponent* owner)
    : TIdUDPServer(owner), link_(std::make_shared<TTransferSinkLink>())
{
    link_->Sink = this;
    SetDefaultPort(69);
}

TIdTrivialFTPServer::~TIdTrivialFTPServer()
{
    // Stopped here, not in the base: a datagram still queued for the UI
    // thread must not reach a half-destroyed server.
    try {
        SetActive(false);
    } catch (...) {
    }
    std::lock_guard lock(link_->Mutex);
    link_->Sink = nullptr;
}

void TIdTrivialFTPServer::DoUDPRead(std::span<const std::uint8_t> data, const std::string& peerIP,
                                    int peerPort)
{
    TIdUDPServer::DoUDPRead(data, peerIP, peerPort);
    HandleRequest(data, peerIP, peerPort);
}

void TIdTrivialFTPServer::DoUDPReadTooLong(std::size_t length, const std::string& peerIP,
                                           int peerPort)
{
    // Taking the first BufferSize bytes could pass a cut request as a good
    // one, so the request is refused whole.
    SendErrorPacket(*this, peerIP, peerPort,
                    EIdTFTPIllegalOperation("Request of " + std::to_string(length) +
                                            " bytes is longer than " +
                                            std::to_string(BufferSize()) + " bytes"));
}

void TIdTrivialFTPServer::HandleRequest(std::span<const std::uint8_t> data,
                                        const std::string& peerIP, int peerPort)
{
    // An ERROR is never answered: a forged one from another TFTP port would
    // start two ends answering each other for ever.
    if (data.size() >= 2 && DecodeWord16(data) == TFTP_ERROR)
        return;
    // A peer whose first answer is late repeats its request; a burst of
    // devices doing so at once would double the transfers just when the
    // server is busiest.
    std::string key = RequestKey(data, peerIP, peerPort);
    {
        std::lock_guard lock(link_->RequestsMutex);
        if (!link_->Requests.insert(key).second)
            return;
    }
    request_ = key;
    struct Untaken {
        TIdTrivialFTPServer& server;
        const std::string& key;
        ~Untaken()
        {
            // Refused or failed before a transfer took it.
            if (server.request_.empty())
                return;
            server.request_.clear();
            std::lock_guard lock(server.link_->RequestsMutex);
            server.link_->Requests.erase(key);
        }
    } untaken{*this, key};
    try {
        const TTftpRequest request = ParseRequest(data, peerIP, peerPort, OptionPolicy);
        const TPeerInfo peer{peerIP, peerPort};
        if (request.Opcode == TFTP_RRQ)
            HandleReadRequest(request.FileName, request.Mode, peer, request.Options);
        else
            HandleWriteRequest(request.FileName, request.Mode, peer, request.Options);
    } catch (const EIdTFTPException& e) {
        SendErrorPacket(*this, peerIP, peerPort, e);
    } catch (const std::exception& e) {
        SendErrorPacket(*this, peerIP, peerPort, e);
        throw;
    }
}

std::string PortInUseText(int port)
{
    const std::string udp = "UDP port " + std::to_string(port) + " is in use by ";
    if (const auto holder = orb::net::UdpPortHolder(port))
        return udp + holder->name + " (pid " + std::to_string(holder->pid) + ").";
    // Not told (another user's socket, or a system that does not say):
    // how to look it up instead.
    return udp + "another program. " + orb::net::PortHolderAdvice(port) + ".";
}

namespace {

// A write whose peer announced its size (tsize) is refused before any data
// when the folder's medium cannot hold it; the file it replaces counts as
// room. Where the system does not tell, the write goes ahead.
void CheckRoom(const std::string& fileName, std::int64_t announced)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path path = fs::path(fileName).lexically_normal();
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::space_info space = fs::space(folder, error);
    if (error)
        return;
    std::int64_t room = std::int64_t(space.available);
    const auto existing = fs::file_size(path, error);
    if (!error)
        room += std::int64_t(existing);
    if (announced > room)
        throw EIdTFTPAllocationExceeded("Not enough room for " + fileName + ": " +
                                        std::to_string(announced) + " bytes announced, " +
                                        std::to_string(room) + " free");
}

}  // namespace

orb::TStream* TIdTrivialFTPServer::AccessFile(const TAccessFileEvent& hook, std::string& fileName,
                                              const TPeerInfo& peerInfo, bool write,
                                              const TTftpOptions& options,
                                              bool& freeStreamOnComplete)
{
    bool grantAccess = true;
    orb::TStream* stream = nullptr;
    freeStreamOnComplete = true;
    if (hook)
        hook(this, fileName, peerInfo, grantAccess, stream, freeStreamOnComplete);
    if (!grantAccess)
        throw EIdTFTPAccessViolation("Access to " + fileName + " denied");
    if (stream)
        return stream;
    // Before the room check: a name that leads out is refused as such
    // whatever size it announces.
    if (orb::NameLeadsOut(fileName))
        throw EIdTFTPAccessViolation("Access to " + fileName + " denied");
    if (write && options.TransferSize)
        CheckRoom(fileName, options.AnnouncedSize);
    try {
        // Beneath the working directory and regular only: a symbolic link
        // could lead out of it, and a FIFO or a device would block the
        // request handling or never end.
        stream = write ? orb::TFileStream::CreateBeneath(fileName, orb::smExclusive)
                       : orb::TFileStream::OpenReadBeneath(fileName, orb::smDenyWrite);
    } catch (const orb::EFAccessRefused&) {
        throw EIdTFTPAccessViolation("Access to " + fileName + " denied");
    } catch (const orb::Exception&) {
        if (write)
            throw EIdTFTPAllocationExceeded("Cannot create file " + fileName);
        throw EIdTFTPFileNotFound("Cannot open file " + fileName);
    }
    freeStreamOnComplete = true;
    return stream;
}

// The mode ends here: a netascii request is served as octet, its file byte
// for byte, line ends untranslated (the images are binary).
void TIdTrivialFTPServer::HandleReadRequest(std::string fileName, TTransferMode /*mode*/,
                                            const TPeerInfo& peerInfo,
                                            const TTftpOptions& options)
{
    bool freeStreamOnComplete;
    orb::TStream* stream = AccessFile(OnReadFile, fileName, peerInfo, false, options, freeStreamOnComplete);
    TIdTFTPServerThread::StartTransfer(link_, TransferTimings, TTransferDirection::tdSend, peerInfo, stream,
                                       freeStreamOnComplete, options, ThreadedEvent, TakeSpareSocket(),
                                       ThreadedEvent ? this : nullptr, std::exchange(request_, {}));
    PrepareSpareSocket();
}

void TIdTrivialFTPServer::HandleWriteRequest(std::string fileName, TTransferMode /*mode*/,
                                             const TPeerInfo& peerInfo,
                                             const TTftpOptions& options)
{
    bool freeStreamOnComplete;
    orb::TStream* stream = AccessFile(OnWriteFile, fileName, peerInfo, true, options, freeStreamOnComplete);
    TIdTFTPServerThread::StartTransfer(link_, TransferTimings, TTransferDirection::tdReceive, peerInfo, stream,
                                       freeStreamOnComplete, options, ThreadedEvent, TakeSpareSocket(), nullptr,
                                       std::exchange(request_, {}));
    PrepareSpareSocket();
}

orb::net::UdpSocket TIdTrivialFTPServer::TakeSpareSocket()
{
    std::lock_guard lock(spareMutex_);
    return std::move(spare_);
}

void TIdTrivialFTPServer::PrepareSpareSocket()
{
    // On the UI thread a socket's making is the UI's time (a millisecond
    // under wine); the transfer's own thread makes it there instead.
    if (!ThreadedEvent)
        return;
    orb::net::UdpSocket socket;
    try {
        socket.Bind("", 0);
    } catch (const std::exception&) {
        // The next transfer makes its own, and reports a failure itself.
        return;
    }
    std::lock_guard lock(spareMutex_);
    if (!spare_.IsOpen())
        spare_ = std::move(socket);
}

void TIdTrivialFTPServer::ReportTransferComplete(bool success, const TPeerInfo& peerInfo,
                                                 orb::TStream* aStream, bool writeOperation)
{
    if (OnTransferComplete)
        OnTransferComplete(this, success, peerInfo, aStream, writeOperation);
    else
        delete aStream;
}

void TIdTrivialFTPServer::TransferEnded(bool success, const TPeerInfo& peer, orb::TStream* stream,
                                        bool writeOperation, const std::string& failureText)
{
    // This report's text, put back however the hook ends: a hook that runs
    // the UI queue may have another report run inside it.
    struct RestoreError {
        std::string& text;
        std::string previous;
        ~RestoreError() { text = std::move(previous); }
    } restore{transferError_, std::exchange(transferError_, success ? std::string() : failureText)};
    ReportTransferComplete(success, peer, stream, writeOperation);
}
