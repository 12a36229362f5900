// The records of one run: what the device fetched (the transfer ledger, on
// which the outcome rests) and the run's log file, tied together so that
// every transfer reaches the log.
//
// Made on the UI thread when a run starts, then shared by the screen, the
// TFTP server's hooks (UI thread) and the run's worker. The log's entries
// that must reach the disk itself (a transfer, a line sent, the outcome)
// wait for the disk; the ones the UI thread causes (a transfer fed by the
// TFTP hooks) are written by a TLogWriter thread instead, in order, so that
// a slow disk never holds up the console or the TFTP service.
#pragma once

#include "update/RunLog.h"
#include "update/TransferLedger.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TIdTrivialFTPServer;

namespace orb::station {

// Runs entries away from the thread that posts them, one after the other in
// the order posted. Any thread may post; the destructor writes what is left
// and ends the thread.
class TLogWriter {
public:
    TLogWriter();
    ~TLogWriter();
    TLogWriter(const TLogWriter&) = delete;
    TLogWriter& operator=(const TLogWriter&) = delete;

    void Post(std::function<void()> entry);

private:
    void Run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> entries_;
    bool end_ = false;
    std::thread thread_;
};

class TRunRecords {
public:
    // A fresh ledger and a log in `logFolder` (made if missing; the window's
    // is "logs" beside the images), its file named after the start and
    // `label` (the flasher's port). The ledger's entries go through
    // `writer`.
    TRunRecords(const std::string& logFolder, const std::string& label, std::shared_ptr<TLogWriter> writer);

    update::TTransferLedger& Ledger() { return ledger_; }
    const update::TTransferLedger& Ledger() const { return ledger_; }
    // Null when no log could be made; LogProblem says why.
    update::TRunLog* Log() { return log_.get(); }
    std::shared_ptr<update::TRunLog> SharedLog() { return log_; }
    const std::string& LogProblem() const { return logProblem_; }

    // The run's end for the operator: the outcome's text, its second line,
    // and the log's file (marked when it stopped being written).
    std::string OutcomeText(const update::TOutcome& outcome) const;

    // The TFTP hooks' part (UI thread): a read request for `file` of `bytes`
    // (SHA-256 `sha256` of exactly those, when known) from the peer, and the
    // end of the transfer with that peer.
    void Requested(const std::string& file, const std::string& peerAddress, int peerPort, std::uint64_t bytes,
                   const std::string& sha256 = {});
    void Completed(const std::string& peerAddress, int peerPort, bool success, const std::string& error);
    // A remark from the UI thread (a refused request), written by the
    // writer thread.
    void Note(const std::string& text);

private:
    update::TTransferLedger ledger_;
    std::shared_ptr<update::TRunLog> log_;
    std::string logProblem_;
    std::shared_ptr<TLogWriter> writer_;
};

class TServingRule;

// Binds the server's read, write and end hooks: `rule` decides access (a
// window serves the two images and takes nothing), and the reads it admits
// go to the records of the latest run (`current`, read on the UI thread at
// each request; null between runs). During a run an admitted image is read
// whole and served from memory, so that the digest recorded is of exactly
// the bytes the transfer sends.
void FeedRecordsFromServer(TIdTrivialFTPServer& server, TServingRule& rule, std::function<TRunRecords*()> current);

// Makes a front end's server listen on `port` (a window's, the flasher's).
// A refusal raises orb::Exception with the one text every front end gives:
// the server's own words and who holds the port, or the fix for a port
// below 1024; any other failure as it came.
void StartTftpServer(TIdTrivialFTPServer& server, int port);

}  // namespace orb::station
