/*
 * Serves the images from memory over TFTP and keeps a record of each transfer granted. Serve hooks
 * the book into the server: a read request passes rule_, then images_, then attribution_, and is
 * recorded in transfers_, with its index in running_ under the peer's address and port until
 * TransferEnded closes it. The server's callbacks, AddDevice and the report methods share this
 * state under mutex_. Devices have to be added before requests come in, since attribution answers
 * with places in devices_.
 */
#include "tools/flash/Transfers.h"

#include "platform/Stream.h"
#include "station/RunRecords.h"
#include "tftp/IdTrivialFTPServer.h"
#include "update/RunLog.h"

#include <algorithm>
#include <cstring>

namespace orb::flash {
namespace {

using std::chrono::milliseconds;

// Serves one image from memory to one transfer; the bytes are shared by all.
class TImageStream : public orb::TStream {
public:
    // `sent` follows the position for the transfer's record: the transfer
    // releases the stream itself at its end.
    TImageStream(std::shared_ptr<const std::string> data, std::shared_ptr<std::atomic<std::int64_t>> sent)
        : data_(std::move(data)), sent_(std::move(sent))
    {
    }
    // position_ never passes the size, so the subtraction cannot wrap. With 1000 bytes and
    // position 900, a request for 512 gets 100, and the next one 0.
    std::size_t Read(void* buffer, std::size_t count) override
    {
        const std::size_t n = std::min(count, data_->size() - position_);
        std::memcpy(buffer, data_->data() + position_, n);
        position_ += n;
        *sent_ = std::int64_t(position_);
        return n;
    }
    std::size_t Write(const void*, std::size_t) override
    {
        throw orb::Exception("The images are served read-only");
    }
    std::int64_t Position() const override { return std::int64_t(position_); }
    void SetPosition(std::int64_t position) override
    {
        // Held between 0 and the size, which Read relies on; a negative value is raised to 0
        // before the cast, which would make it huge.
        position_ = std::min(std::size_t(std::max<std::int64_t>(position, 0)), data_->size());
        *sent_ = std::int64_t(position_);
    }
    std::int64_t Size() const override { return std::int64_t(data_->size()); }

private:
    std::shared_ptr<const std::string> data_;
    std::shared_ptr<std::atomic<std::int64_t>> sent_;
    std::size_t position_ = 0;
};

}  // namespace

// Keeps references, so images and attribution must outlive the book. The callback holds this, so
// the book must stay where it is in memory.
TTransferBook::TTransferBook(const TImages& images, TTransferAttribution& attribution)
    : images_(images), attribution_(attribution)
{
    rule_.OnRefused = [this](const std::string& line) { TellRefusal(line); };
}

// Takes no lock: TellRefusalCounts and the server callbacks that reach it through rule_ hold
// mutex_ already. OnRefused thus runs under the lock.
void TTransferBook::TellRefusal(const std::string& line)
{
    if (OnRefused)
        OnRefused(line);
    for (const TDeviceSide& device : devices_)
        device.records->Note("TFTP: " + line);
}

void TTransferBook::TellRefusalCounts()
{
    std::lock_guard lock(mutex_);
    for (const std::string& line : rule_.Summary())
        TellRefusal(line);
}

// A device's id is its place in devices_, so the calls have to come in the order of the ids that
// attribution_ gives out.
void TTransferBook::AddDevice(const std::string& port, std::shared_ptr<station::TRunRecords> records)
{
    std::lock_guard lock(mutex_);
    devices_.push_back({port, std::move(records), {}});
}

void TTransferBook::Serve(TIdTrivialFTPServer& server)
{
    server.OnReadFile = [this](TIdTrivialFTPServer*, std::string& fileName, const TPeerInfo& peer, bool& grant,
                               orb::TStream*& stream, bool& freeOnComplete) {
        // The server frees the stream at the end; TransferEnded depends on that to tell which
        // transfer is over.
        freeOnComplete = true;
        std::lock_guard lock(mutex_);
        ServeImage(fileName, peer, grant, stream);
    };
    // Devices only fetch; nothing may be written into the images folder.
    server.OnWriteFile = [this](TIdTrivialFTPServer*, std::string& fileName, const TPeerInfo& peer, bool& grant,
                                orb::TStream*&, bool&) {
        std::lock_guard lock(mutex_);
        grant = rule_.Admit(fileName, peer.Address, station::TRequestKind::rkWrite);
    };
    server.OnTransferComplete = [this](TIdTrivialFTPServer* sender, bool success, const TPeerInfo& peer,
                                       orb::TStream* stream, bool) {
        std::lock_guard lock(mutex_);
        TransferEnded(success, sender->TransferError(), peer, stream);
    };
}

void TTransferBook::ServeImage(std::string& fileName, const TPeerInfo& peer, bool& grant, orb::TStream*& stream)
{
    // Refused before it is given to a device: a flood costs neither memory
    // nor a line per request.
    const std::shared_ptr<const std::string> image =
        rule_.Admit(fileName, peer.Address, station::TRequestKind::rkRead) ? images_.Find(fileName) : nullptr;
    // A name that the rule admits but images_ does not hold is refused as well, and leaves no
    // record.
    grant = image != nullptr;
    if (!grant)
        return;
    const TAttribution who = attribution_.Request(fileName, peer.Address, TClock::now());
    TServedTransfer record;
    record.file = fileName;
    record.peer = peer.Address + ":" + std::to_string(peer.PortNumber);
    record.attribution = who;
    record.started = TClock::now();
    // The counter is shared by record and stream: once this method has returned, it has two owners
    // while the stream lives and one after.
    stream = new TImageStream(image, record.sent);
    record.sha256 = images_.Sha256Of(fileName);
    // An index stays valid when transfers_ grows, as a pointer into it might not.
    const std::size_t index = transfers_.size();
    transfers_.push_back(record);
    running_.emplace(record.peer, index);
    if (who.kind == TAttribution::TKind::akDevice) {
        TDeviceSide& device = devices_[std::size_t(who.device)];
        device.transfers.push_back(index);
        if (!who.unlearned.empty()) {
            const std::string text = "The address " + who.unlearned + " learned for " + device.port +
                                     " in an earlier run is unlearned: its request for " + fileName + " came from " +
                                     peer.Address + ".";
            if (device.records->Log())
                device.records->Log()->Note(text);
            if (OnUnlearned)
                OnUnlearned(text);
        }
        device.records->Requested(fileName, peer.Address, peer.PortNumber, image->size(), record.sha256);
    } else {
        // Without a device the transfer is still served; the ports it could belong to get a note
        // in their logs.
        std::string names;
        for (TDeviceId id : who.candidates)
            names += (names.empty() ? "" : ", ") + devices_[std::size_t(id)].port;
        const std::string text = "A request for " + fileName + " from " + record.peer +
                                 " could not be given to a device (" + who.why + (names.empty() ? "" : ": " + names) +
                                 ").";
        if (OnUnattributed)
            OnUnattributed(text);
        for (TDeviceId id : who.candidates)
            if (update::TRunLog* log = devices_[std::size_t(id)].records->Log())
                log->Note(text);
    }
}

void TTransferBook::TransferEnded(bool success, const std::string& error, const TPeerInfo& peer,
                                      orb::TStream* stream)
{
    const std::string key = peer.Address + ":" + std::to_string(peer.PortNumber);
    delete stream;  // empty unless a transfer kept it
    // A peer that repeated its request before the first answer has two
    // transfers from one address and port: the one ending is the one whose
    // stream the server has released (it does so before it reports).
    auto [it, last] = running_.equal_range(key);
    if (it == last)
        return;
    // A count of 1 means that only the record still holds the counter, so its stream is gone. With
    // counts 2 and 1 the second is chosen; if none is at 1, the first stays.
    for (auto candidate = it; candidate != last; ++candidate)
        if (transfers_[candidate->second].sent.use_count() == 1) {
            it = candidate;
            break;
        }
    // Taken before the erase, which makes the iterator invalid; the record itself stays in
    // transfers_ for the reports.
    TServedTransfer& record = transfers_[it->second];
    running_.erase(it);
    record.finished = true;
    record.ended = TClock::now();
    record.success = success;
    record.error = error;
    record.bytes = *record.sent;
    if (record.attribution.kind == TAttribution::TKind::akDevice)
        devices_[std::size_t(record.attribution.device)].records->Completed(peer.Address, peer.PortNumber, success,
                                                                             error);
}


// Starts count from runStart: a transfer begun 1500 ms after it and ended at 4000 ms gives a start
// of 1500 and a duration of 2500. The digest is given only for a transfer that ended with success.
std::vector<TTransferReport> TTransferBook::ReportFor(TDeviceId id, TClock::time_point runStart) const
{
    std::lock_guard lock(mutex_);
    std::vector<TTransferReport> reports;
    for (std::size_t index : devices_[std::size_t(id)].transfers) {
        const TServedTransfer& t = transfers_[index];
        reports.push_back({t.file, t.peer, t.bytes, t.finished, t.success, t.error, t.attribution.why,
                           std::chrono::duration_cast<milliseconds>(t.started - runStart).count(),
                           t.finished ? std::chrono::duration_cast<milliseconds>(t.ended - t.started).count() : -1,
                           t.finished && t.success ? t.sha256 : std::string()});
    }
    return reports;
}

// Candidates are turned from ids into port names, so that the result can be read without the book.
std::vector<TUnattributedTransfer> TTransferBook::Unattributed() const
{
    std::lock_guard lock(mutex_);
    std::vector<TUnattributedTransfer> others;
    for (const TServedTransfer& t : transfers_) {
        if (t.attribution.kind == TAttribution::TKind::akDevice)
            continue;
        TUnattributedTransfer other{t.file, t.peer, t.attribution.why, {}};
        for (TDeviceId id : t.attribution.candidates)
            other.candidates.push_back(devices_[std::size_t(id)].port);
        others.push_back(other);
    }
    return others;
}

}  // namespace orb::flash
