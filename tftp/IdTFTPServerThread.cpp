#include "tftp/IdTFTPServerThread.h"

#include "platform/NetInfo.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace {

using Clock = TTftpTransfer::Clock;

// Whole milliseconds until `deadline`, rounded up so that a wait never ends
// just short of it.
int MillisecondsUntil(Clock::time_point deadline, Clock::time_point now)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return int(std::max<long long>(left, 0));
}

// How long a receiving thread that sent a transfer's first packet waits for
// the answer itself: a peer nearby answers well within it, and a request
// arriving meanwhile ends the wait at once. An answer there is taken first,
// one step: a request that came with it waits that long, not for a thread
// to wake.
constexpr int kFirstAnswerHereMs = 20;

// Threads that carry one transfer after another: a new thread's creation
// costs more than a whole answer (under wine a millisecond of the UI
// thread's), and a busy server would pay it before every next request. A
// thread idle for kIdle ends. Never destroyed: its threads may outlive main.
class TTransferPool {
public:
    static constexpr std::chrono::seconds kIdle{5};

    static TTransferPool& Get()
    {
        static TTransferPool* pool = new TTransferPool;
        return *pool;
    }

    // Runs `job` on an idle thread, or a new one (which may raise EThread).
    void Run(std::function<void()> job)
    {
        std::unique_lock lock(mutex_);
        if (idle_ > 0) {
            --idle_;
            jobs_.push_back(std::move(job));
            changed_.notify_one();
            return;
        }
        lock.unlock();
        orb::MakeSystemThread([this, job = std::move(job)]() mutable { Work(std::move(job)); }).detach();
    }

private:
    void Work(std::function<void()> job)
    {
        orb::NameThisThread("orb tftp");
        // A fleet's transfers are hundreds of these: the thread that takes
        // the requests must not wait behind them, or requests are lost.
        orb::LowerThisThreadsPriority();
        for (;;) {
            job();
            job = nullptr;
            std::unique_lock lock(mutex_);
            ++idle_;  // waiting threads less queued jobs
            if (!changed_.wait_for(lock, kIdle, [this] { return !jobs_.empty(); })) {
                --idle_;
                return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    int idle_ = 0;
};

}  // namespace

void TIdTFTPServerThread::StartTransfer(std::shared_ptr<TTransferSinkLink> link,
                                        const TTftpTimings& timings, TTransferDirection direction,
                                        const TPeerInfo& peerInfo, orb::TStream* stream,
                                        bool ownsStream, const TTftpOptions& options, bool beginHere,
                                        orb::net::UdpSocket socket, TIdUDPServer* listener, std::string request)
{
    std::unique_ptr<TIdTFTPServerThread> thread(new TIdTFTPServerThread(
        std::move(link), timings, direction, peerInfo, stream, ownsStream, options));
    thread->request_ = std::move(request);
    if (socket.IsOpen())
        thread->Channel->UseSocket(std::move(socket));
    if (beginHere) {
        // The first packet at once, then the rest on a pooled thread.
        try {
            thread->Begin();
        } catch (...) {
            thread->beginFailure_ = std::current_exception();
        }
        thread->reportHere_ = true;
        if (listener && !thread->beginFailure_ && !thread->transfer_->Spacing()) {
            const int waitMs =
                std::min(kFirstAnswerHereMs, MillisecondsUntil(thread->transfer_->Deadline(), Clock::now()));
            bool answered = false;
            try {
                answered = waitMs > 0 && listener->WaitForClient(*thread->Channel, waitMs);
            } catch (const std::exception&) {
                // Not looked at here: the pooled thread waits as usual.
            }
            if (answered && thread->Run(true))
                return;
        }
    }
    std::shared_ptr<TIdTFTPServerThread> transfer(thread.release());
    TTransferPool::Get().Run([transfer] { transfer->Execute(); });
}

TIdTFTPServerThread::TIdTFTPServerThread(std::shared_ptr<TTransferSinkLink> link,
                                         const TTftpTimings& timings, TTransferDirection direction,
                                         const TPeerInfo& peerInfo, orb::TStream* stream,
                                         bool ownsStream, const TTftpOptions& options)
    : orb::TThread(true), Stream(stream), Channel(std::make_unique<TIdUDPClient>()),
      Options(options), OwnsStream(ownsStream), link_(std::move(link)), Timings(timings),
      Direction(direction)
{
    Channel->SetHost(peerInfo.Address);
    Channel->SetPort(peerInfo.PortNumber);
    Channel->SetBufferSize(kTftpDefaultBlockSize + 4);
}

TIdTFTPServerThread::~TIdTFTPServerThread()
{
    // A transfer that never ran must not leave its request refused for ever.
    ForgetRequest();
    // Only reached with the stream still held when the thread never ran.
    if (OwnsStream)
        delete Stream;
}

void TIdTFTPServerThread::Execute() { Run(false); }

bool TIdTFTPServerThread::Run(bool oneAnswer)
{
    try {
        if (beginFailure_)
            std::rethrow_exception(beginFailure_);
        if (!transfer_)
            Begin();
        if (!Transfer(oneAnswer))
            return false;
    } catch (const EPeerAborted& e) {
        // Never answered: two ends that answer each other's ERROR never stop.
        FailureText = e.Message();
    } catch (const EWriteIncomplete& e) {
        FailureText = e.Message();
        try {
            SendErrorPacket(*Channel, TFTP_ERR_ALLOCATION_EXCEEDED, e.Message());
        } catch (...) {
        }
    } catch (const std::exception& e) {
        FailureText = TransferFailureText(e);
        try {
            SendErrorPacket(*Channel, e);
        } catch (...) {
        }
    }
    Finish();
    return true;
}

void TIdTFTPServerThread::Begin()
{
    if (Options.Policy == opFull &&
        std::find(Options.Accepted.begin(), Options.Accepted.end(), toBlockSize) != Options.Accepted.end()) {
        // IPv4 and UDP headers (28 bytes) and TFTP's own 4 around a block:
        // a block that fits needs no fragments, which a boot loader may not
        // put together. Asked only when a block size is to be agreed.
        const int mtu = orb::net::PathMtu(Channel->Host());
        if (mtu > 32)
            Options.PathBlockSize = mtu - 32;
    }
    transfer_ = std::make_unique<TTftpTransfer>(Receiving(), *Stream, Options, Channel->Host(),
                                                Channel->Port(), Timings, Clock::now());
    Channel->SetBufferSize(transfer_->BufferSize());
    bool send = true;
    while (send) {
        Channel->SendBuffer(transfer_->InFlight());
        send = transfer_->Sent(Clock::now()) == TTftpTransfer::tsSend;
        LastBlockAcknowledged = transfer_->LastBlockAcknowledged();
    }
}

bool TIdTFTPServerThread::Transfer(bool oneAnswer)
{
    const orb::net::Endpoint peer = Channel->Remote();
    TTftpTransfer& transfer = *transfer_;
    bool send = false;  // Begin, or the run before this one, sent all that was due
    bool received = false;
    for (;;) {
        // The whole window goes out before the next receive.
        while (send) {
            Channel->SendBuffer(transfer.InFlight());
            send = transfer.Sent(Clock::now()) == TTftpTransfer::tsSend;
            LastBlockAcknowledged = transfer.LastBlockAcknowledged();
        }
        if (oneAnswer && received)
            return false;
        received = true;
        // Right after a send this is the whole wait, the same from packet to
        // packet, so the socket's timeout is not set again. Between the
        // blocks of a window (a fraction of a millisecond) the socket is
        // only looked at, and the rest of the time slept.
        const bool spacing = transfer.Spacing();
        const int waitMs = spacing ? 0 : MillisecondsUntil(transfer.Deadline(), Clock::now());
        std::span<const std::uint8_t> packet;
        orb::net::Endpoint from;
        bool arrived = false;
        if (waitMs > 0 || spacing) {
            Channel->SetReceiveTimeout(waitMs);
            try {
                arrived = Channel->ReceiveBuffer(packet, from);
            } catch (const EIdUDPReceiveError& e) {
                // An empty or oversized datagram is the peer's fault only
                // when the peer sent it.
                from = orb::net::Endpoint::From(e.PeerAddress, e.PeerPort);
                if (from == peer)
                    throw;
                TellOff(from);
                send = false;
                continue;
            }
        }
        if (arrived && !(from == peer)) {
            // Another sender is told off (unless it sent an ERROR) and moves
            // nothing: the wait for the peer keeps its deadline.
            if (packet.size() < 2 || DecodeWord16(packet) != TFTP_ERROR)
                TellOff(from);
            send = false;
            continue;
        }
        if (spacing && !arrived)
            std::this_thread::sleep_until(transfer.Deadline());
        const Clock::time_point now = Clock::now();
        const TTftpTransfer::TStep step =
            arrived ? transfer.OnPeerDatagram(packet, now) : transfer.OnTimeout(now);
        LastBlockAcknowledged = transfer.LastBlockAcknowledged();
        if (step == TTftpTransfer::tsDone)
            return true;
        send = step == TTftpTransfer::tsSend;
    }
}

void TIdTFTPServerThread::TellOff(const orb::net::Endpoint& sender)
{
    try {
        const std::string id = sender.Address() + ":" + std::to_string(sender.port);
        SendErrorPacket(*Channel, sender.Address(), sender.port, TFTP_ERR_UNKNOWN_TRANSFER_ID,
                        "Unknown transfer ID " + id);
    } catch (const std::exception&) {
    }
}

std::string RequestKey(std::span<const std::uint8_t> request, const std::string& peerIP, int peerPort)
{
    std::string key = peerIP + ":" + std::to_string(peerPort) + "\n";
    key.append(request.begin(), request.end());
    return key;
}

void TIdTFTPServerThread::ForgetRequest()
{
    if (request_.empty())
        return;
    std::lock_guard lock(link_->RequestsMutex);
    link_->Requests.erase(request_);
    request_.clear();
}

void TIdTFTPServerThread::Finish()
{
    // Over for the peer: the same request again is a new one.
    ForgetRequest();
    if (OwnsStream) {
        delete Stream;
        Stream = nullptr;
        OwnsStream = false;
    }
    const TPeerInfo peer{Channel->Host(), Channel->Port()};
    const bool writeOperation = Receiving();
    const auto report = [&] {
        TTransferSink* sink = link_->Sink;
        if (!sink)
            return;
        sink->TransferEnded(LastBlockAcknowledged, peer, Stream, writeOperation,
                            LastBlockAcknowledged ? std::string() : FailureText);
        Stream = nullptr;
    };
    try {
        if (reportHere_) {
            std::lock_guard lock(link_->Mutex);
            report();
        } else {
            orb::ui::Synchronize(report);
        }
    } catch (...) {
        // A failing completion hook, or no UI thread any more: the transfer
        // is over either way.
    }
    Channel.reset();
}
