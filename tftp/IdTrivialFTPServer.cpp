#include "tftp/IdTrivialFTPServer.h"

TIdTrivialFTPServer::TIdTrivialFTPServer(orb::TComponent* owner)
    : TIdUDPServer(owner), link_(std::make_shared<TIdTFTPServerLink>(TIdTFTPServerLink{this}))
{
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
    link_->Server = nullptr;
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
    try {
        const TTftpRequest request = ParseRequest(data, peerIP, peerPort);
        const TPeerInfo peer{peerIP, peerPort};
        if (request.Opcode == TFTP_RRQ)
            HandleReadRequest(request.FileName, request.Mode, peer, request.RequestedBlockSize);
        else
            HandleWriteRequest(request.FileName, request.Mode, peer, request.RequestedBlockSize);
    } catch (const EIdTFTPException& e) {
        SendErrorPacket(*this, peerIP, peerPort, e);
    } catch (const std::exception& e) {
        SendErrorPacket(*this, peerIP, peerPort, e);
        throw;
    }
}

bool IsUnsafeFileName(const std::string& fileName)
{
    if (!fileName.empty() && (fileName.front() == '/' || fileName.front() == '\\'))
        return true;
    if (fileName.find(':') != std::string::npos)
        return true;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = fileName.find_first_of("/\\", start);
        const std::size_t stop = end == std::string::npos ? fileName.size() : end;
        if (fileName.compare(start, stop - start, "..") == 0)
            return true;
        if (end == std::string::npos)
            return false;
        start = end + 1;
    }
}

orb::TStream* TIdTrivialFTPServer::AccessFile(const TAccessFileEvent& hook, std::string& fileName,
                                              const TPeerInfo& peerInfo, bool write,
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
    if (IsUnsafeFileName(fileName))
        throw EIdTFTPAccessViolation("Access to " + fileName + " denied");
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
                                            std::int32_t requestedBlockSize)
{
    bool freeStreamOnComplete;
    orb::TStream* stream = AccessFile(OnReadFile, fileName, peerInfo, false, freeStreamOnComplete);
    TIdTFTPServerThread::StartTransfer(this, link_, TTransferDirection::tdSend, peerInfo, stream,
                                       freeStreamOnComplete, requestedBlockSize);
}

void TIdTrivialFTPServer::HandleWriteRequest(std::string fileName, TTransferMode /*mode*/,
                                             const TPeerInfo& peerInfo,
                                             std::int32_t requestedBlockSize)
{
    bool freeStreamOnComplete;
    orb::TStream* stream = AccessFile(OnWriteFile, fileName, peerInfo, true, freeStreamOnComplete);
    TIdTFTPServerThread::StartTransfer(this, link_, TTransferDirection::tdReceive, peerInfo, stream,
                                       freeStreamOnComplete, requestedBlockSize);
}

void TIdTrivialFTPServer::ReportTransferComplete(bool success, const TPeerInfo& peerInfo,
                                                 orb::TStream* aStream, bool writeOperation)
{
    if (OnTransferComplete)
        OnTransferComplete(this, success, peerInfo, aStream, writeOperation);
    else
        delete aStream;
}
