// A small TFTP server for tests: serves files from memory to read requests
// on 127.0.0.1 and a port the system picks, one transfer at a time, each
// from a socket of its own. It can lose a DATA packet once and ignore the
// block-size option, so clients can be tested against both.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <netinet/in.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orb::devsim::test {

class TinyTftpServer {
public:
    struct Settings {
        std::map<std::string, std::string> files;
        bool honourBlockSize = true;
        int loseBlockOnce = -1;   // this block's first send is not sent
        int timeoutMs = 500;
    };

    explicit TinyTftpServer(Settings settings);
    ~TinyTftpServer();

    std::uint16_t Port() const { return port_; }
    // The raw bytes of every request received, oldest first.
    std::vector<std::string> Requests() const;
    int TransfersDone() const { return done_.load(); }

private:
    void Run();
    void Serve(const std::string& request, const sockaddr_in& peer);

    Settings s_;
    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> done_{0};
    mutable std::mutex m_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace orb::devsim::test
