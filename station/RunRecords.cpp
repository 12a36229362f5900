/*
 * Puts what a TFTP server sends during a run on record, in a ledger and in a log written by a
 * background thread. A read request passes the serving rule first; if a run has records, the file
 * is read into memory, hashed and given to the server as a stream, and the request enters the
 * ledger. The transfer's end reaches the ledger with the peer's address and port. Ledger changes
 * come back through OnChange as queued entries, so the hook itself does not write them to the log.
 */
#include "station/RunRecords.h"

#include "platform/Exception.h"
#include "platform/FileFacts.h"
#include "platform/IdException.h"
#include "platform/ProgramRights.h"
#include "platform/Sha256.h"
#include "platform/Stream.h"
#include "station/ServingRule.h"
#include "station/Texts.h"
#include "tftp/IdTrivialFTPServer.h"
#include "update/UpdateProcedure.h"

#include <memory>
#include <string_view>
#include <vector>

namespace orb::station {

// The thread may enter Run at once, so thread_ has to stay the last member declared: the mutex,
// the queue and end_ are then initialised before it starts.
TLogWriter::TLogWriter() : thread_([this] { Run(); }) {}

TLogWriter::~TLogWriter()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that the thread cannot test the flag, miss the change and then
        // sleep through the notification.
        end_ = true;
    }
    changed_.notify_all();
    // Blocks until Run has emptied the queue, so the last entry must not wait for the thread that
    // destroys the writer.
    thread_.join();
}

void TLogWriter::Post(std::function<void()> entry)
{
    {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
}

void TLogWriter::Run()
{
    NameThisThread("orb log");
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return end_ || !entries_.empty(); });
        // The wait also ends when end_ is set, but the loop leaves only on an empty queue: with
        // three entries left at the end, all three still run.
        if (entries_.empty())
            return;  // ended, and everything written
        std::function<void()> entry = std::move(entries_.front());
        entries_.pop_front();
        // Unlocked while the entry runs, so Post waits only for the queue and not for the disk.
        lock.unlock();
        entry();
        lock.lock();
    }
}

TRunRecords::TRunRecords(const std::string& logFolder, const std::string& label, std::shared_ptr<TLogWriter> writer)
    : writer_(writer)
{
    std::shared_ptr<update::TRunLog> log = update::TRunLog::CreateIn(logFolder, label);
    if (!log->Writing()) {
        // log_ stays null and OnChange unset: the ledger still records transfers, but nothing is
        // posted for them.
        logProblem_ = log->Problem();
        return;
    }
    log_ = std::move(log);
    // The lambda holds its own shares of the writer and the log, and each posted entry a copy of
    // the record, so a queued entry stays valid after these records are destroyed.
    ledger_.OnChange = [writer = std::move(writer), log = log_](const update::TTransferRecord& record) {
        writer->Post([log, record] { log->Transfer(record); });
    };
}

std::string TRunRecords::OutcomeText(const update::TOutcome& outcome) const
{
    std::string text = outcome.text;
    if (!outcome.detail.empty())
        text += "\n" + outcome.detail;
    // A log is kept only if it could be written at the start, so the mark means that writing
    // stopped later. Text "Done", no detail and path "logs/a.txt" give "Done", then "Log:
    // logs/a.txt" on the next line.
    if (log_ && !log_->Path().empty())
        text += "\nLog: " + log_->Path() + (log_->Writing() ? "" : " (incomplete)");
    return text;
}

void TRunRecords::Requested(const std::string& file, const std::string& peerAddress, int peerPort,
                            std::uint64_t bytes, const std::string& sha256)
{
    ledger_.Requested(file, peerAddress, peerPort, bytes, sha256);
}

void TRunRecords::Completed(const std::string& peerAddress, int peerPort, bool success, const std::string& error)
{
    ledger_.Completed(peerAddress, peerPort, success, error);
}

void TRunRecords::Note(const std::string& text)
{
    if (log_)
        writer_->Post([log = log_, text] { log->Note(text); });
}

void StartTftpServer(TIdTrivialFTPServer& server, int port)
{
    server.SetDefaultPort(port);
    try {
        server.SetActive(true);
    } catch (const EIdCouldNotBindSocket& error) {
        throw orb::Exception(error.Message() + "\n" + PortInUseText(port));
    } catch (const EIdSocketError& error) {
        const std::string fix = orb::LowPortFix(port, error.ErrorCode());
        // Without a fix to offer, the bare throw passes the caught exception on unchanged.
        if (fix.empty())
            throw;
        throw orb::Exception(TftpPortRefusedText(port, error.Message(), fix));
    }
}

namespace {

// An image the rule admitted, opened as the server would open it (the
// folder rule), read whole; false when the server's own open should answer
// instead (a missing file, a link leading out).
bool ReadWhole(const std::string& fileName, std::vector<std::uint8_t>& bytes)
{
    try {
        const std::unique_ptr<orb::TStream> file(orb::TFileStream::OpenReadBeneath(fileName, orb::smDenyWrite));
        bytes = orb::ReadRest<std::vector<std::uint8_t>>(*file);
        return true;
    } catch (const orb::Exception&) {
        return false;
    }
}

}  // namespace

void FeedRecordsFromServer(TIdTrivialFTPServer& server, TServingRule& rule, std::function<TRunRecords*()> current)
{
    server.OnReadFile = [&rule, current](TIdTrivialFTPServer*, std::string& fileName, const TPeerInfo& peer,
                                         bool& grant, orb::TStream*& stream, bool& freeOnComplete) {
        grant = rule.Admit(fileName, peer.Address, TRequestKind::rkRead);
        if (!grant)
            return;
        // Asked only after the rule has admitted the file; with no records the stream is left
        // unset and the server opens the file itself.
        if (TRunRecords* records = current()) {
            if (std::vector<std::uint8_t> bytes; ReadWhole(fileName, bytes)) {
                const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                const std::string sha256 = orb::Sha256Hex(view);
                // Taken before the move below, which hands the buffer to the stream.
                const std::uint64_t size = bytes.size();
                stream = new orb::TMemoryStream(std::move(bytes));
                freeOnComplete = true;
                records->Requested(fileName, peer.Address, peer.PortNumber, size, sha256);
            } else {
                // The server's own open refuses it, with the reason.
                const TFileFacts facts = LookAtFile(fileName);
                // Recorded with the size found on disk and no digest, because no bytes were read
                // here to hash.
                records->Requested(fileName, peer.Address, peer.PortNumber, facts.size);
            }
        }
    };
    server.OnWriteFile = [&rule](TIdTrivialFTPServer*, std::string& fileName, const TPeerInfo& peer, bool& grant,
                                 orb::TStream*&, bool&) {
        grant = rule.Admit(fileName, peer.Address, TRequestKind::rkWrite);
    };
    server.OnTransferComplete = [current](TIdTrivialFTPServer* sender, bool success, const TPeerInfo& peer,
                                          orb::TStream* stream, bool writeOperation) {
        delete stream;  // as the server does without this hook
        // The records are looked up again at the transfer's end, and write operations are left out
        // because only reads are entered as requests.
        if (TRunRecords* records = current(); records && !writeOperation)
            records->Completed(peer.Address, peer.PortNumber, success, sender->TransferError());
    };
}

}  // namespace orb::station
