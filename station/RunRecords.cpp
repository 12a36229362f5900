#include "station/RunRecords.h"

#include "platform/Exception.h"
#include "platform/FileFacts.h"
#include "platform/IdException.h"
#include "platform/ProgramRights.h"
#include "station/ServingRule.h"
#include "station/Texts.h"
#include "tftp/IdTrivialFTPServer.h"
#include "update/UpdateProcedure.h"

namespace orb::station {

TLogWriter::TLogWriter() : thread_([this] { Run(); }) {}

TLogWriter::~TLogWriter()
{
    {
        std::lock_guard lock(mutex_);
        end_ = true;
    }
    changed_.notify_all();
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
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return end_ || !entries_.empty(); });
        if (entries_.empty())
            return;  // ended, and everything written
        std::function<void()> entry = std::move(entries_.front());
        entries_.pop_front();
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
        logProblem_ = log->Problem();
        return;
    }
    log_ = std::move(log);
    ledger_.OnChange = [writer = std::move(writer), log = log_](const update::TTransferRecord& record) {
        writer->Post([log, record] { log->Transfer(record); });
    };
}

std::string TRunRecords::OutcomeText(const update::TOutcome& outcome) const
{
    std::string text = outcome.text;
    if (!outcome.detail.empty())
        text += "\n" + outcome.detail;
    if (log_ && !log_->Path().empty())
        text += "\nLog: " + log_->Path() + (log_->Writing() ? "" : " (incomplete)");
    return text;
}

void TRunRecords::Requested(const std::string& file, const std::string& peerAddress, int peerPort,
                            std::uint64_t bytes)
{
    ledger_.Requested(file, peerAddress, peerPort, bytes);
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

void StartWindowServer(TIdTrivialFTPServer& server, int port)
{
    server.SetDefaultPort(port);
    try {
        server.SetActive(true);
    } catch (const EIdCouldNotBindSocket& error) {
        throw orb::Exception(error.Message() + "\n" + PortInUseText(port));
    } catch (const EIdSocketError& error) {
        const std::string fix = orb::LowPortFix(port, error.ErrorCode());
        if (fix.empty())
            throw;
        throw orb::Exception(TftpPortRefusedText(port, error.Message(), fix));
    }
}

void FeedRecordsFromServer(TIdTrivialFTPServer& server, TServingRule& rule, std::function<TRunRecords*()> current)
{
    server.OnReadFile = [&rule, current](TIdTrivialFTPServer*, std::string& fileName, const TPeerInfo& peer,
                                         bool& grant, orb::TStream*&, bool&) {
        grant = rule.Admit(fileName, peer.Address, TRequestKind::rkRead);
        if (!grant)
            return;
        if (TRunRecords* records = current()) {
            const TFileFacts facts = LookAtFile(fileName);
            records->Requested(fileName, peer.Address, peer.PortNumber, facts.size);
        }
    };
    server.OnWriteFile = [&rule](TIdTrivialFTPServer*, std::string& fileName, const TPeerInfo& peer, bool& grant,
                                 orb::TStream*&, bool&) {
        grant = rule.Admit(fileName, peer.Address, TRequestKind::rkWrite);
    };
    server.OnTransferComplete = [current](TIdTrivialFTPServer* sender, bool success, const TPeerInfo& peer,
                                          orb::TStream* stream, bool writeOperation) {
        delete stream;  // as the server does without this hook
        if (TRunRecords* records = current(); records && !writeOperation)
            records->Completed(peer.Address, peer.PortNumber, success, sender->TransferError());
    };
}

}  // namespace orb::station
