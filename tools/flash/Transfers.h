// The flasher's transfer bookkeeping: every read request the TFTP server
// takes is given to the device whose address it comes from (Attribution.h),
// served from the images in memory, recorded with how it ended, and fed to
// that device's run records (its ledger, on which its outcome rests, and its
// log). A request that cannot be given to one device is served all the same
// and reported as such, never guessed. Only reads of the two images are
// served (station/ServingRule.h); every other request is refused and told,
// a flood of them in a few lines.
//
// The server's hooks call it on the receiving thread (requests) and the
// transfers' threads (their ends); the report reads it after the run. One
// mutex inside, held while the On... texts are handed on: they must not wait
// for the UI thread.
#pragma once

#include "tools/flash/Attribution.h"
#include "tools/flash/Preflight.h"
#include "tools/flash/Report.h"
#include "tools/flash/View.h"
#include "station/ServingRule.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TIdTrivialFTPServer;
struct TPeerInfo;

namespace orb {
class TStream;
}

namespace orb::station {
class TRunRecords;
}

namespace orb::flash {

struct TServedTransfer {
    std::string file;
    std::string peer;  // address:port
    TAttribution attribution;
    TClock::time_point started;
    TClock::time_point ended;
    bool finished = false;
    bool success = false;
    std::string error;  // why a finished transfer failed, where known
    std::int64_t bytes = 0;
    std::string sha256;  // of the image served, the same bytes for every transfer of it
    // Bytes read from the image so far (the last block may not have been
    // acknowledged yet); the transfer's stream moves it.
    std::shared_ptr<std::atomic<std::int64_t>> sent = std::make_shared<std::atomic<std::int64_t>>(0);
};

class TTransferBook {
public:
    TTransferBook(const TImages& images, TTransferAttribution& attribution);

    // The next device (ids from 0 in order): its port and its run's records.
    void AddDevice(const std::string& port, std::shared_ptr<station::TRunRecords> records);
    // Binds the server's hooks: reads served from the images, writes refused.
    void Serve(TIdTrivialFTPServer& server);

    // A request that could not be given to one device, in words.
    std::function<void(const std::string& text)> OnUnattributed;
    // A refused request (or a count of them), in words; also written to
    // every device's log.
    std::function<void(const std::string& text)> OnRefused;
    // The counts of refused requests not told yet, at the run's end.
    void TellRefusalCounts();
    // An address learned in an earlier run proved wrong by a request, in words.
    std::function<void(const std::string& text)> OnUnlearned;

    // For the report, after the run: the transfers given to device `id`,
    // timed from `runStart`, and the ones given to none.
    std::vector<TTransferReport> ReportFor(TDeviceId id, TClock::time_point runStart) const;
    std::vector<TUnattributedTransfer> Unattributed() const;

private:
    struct TDeviceSide {
        std::string port;
        std::shared_ptr<station::TRunRecords> records;
        std::vector<std::size_t> transfers;  // indexes into transfers_
    };

    void TellRefusal(const std::string& line);
    void ServeImage(std::string& fileName, const TPeerInfo& peer, bool& grant, orb::TStream*& stream);
    void TransferEnded(bool success, const std::string& error, const TPeerInfo& peer, orb::TStream* stream);

    const TImages& images_;
    TTransferAttribution& attribution_;
    std::vector<TDeviceSide> devices_;
    std::deque<TServedTransfer> transfers_;
    std::multimap<std::string, std::size_t> running_;  // peer -> index in transfers_
    station::TServingRule rule_;
    mutable std::mutex mutex_;
};

}  // namespace orb::flash
