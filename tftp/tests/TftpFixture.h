// A server on a free loopback port, serving a fresh temporary directory,
// with the test as its UI thread; and a hand-driven peer socket.
#pragma once

#include "platform/Thread.h"
#include "platform/UdpSocket.h"
#include "tftp/IdTrivialFTPServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tftptest {

using Clock = std::chrono::steady_clock;
using namespace std::string_literals;

inline TIdBytes Bytes(const std::string& text) { return TIdBytes(text.begin(), text.end()); }

inline TIdBytes Packet(std::uint16_t opcode, const std::string& rest)
{
    TIdBytes p = EncodeWord16(opcode);
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

inline TIdBytes Data(std::uint16_t block, const TIdBytes& payload)
{
    TIdBytes p{0, TFTP_DATA, std::uint8_t(block >> 8), std::uint8_t(block)};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

inline TIdBytes Pattern(std::size_t size, unsigned seed = 1)
{
    TIdBytes bytes(size);
    unsigned x = seed * 2654435761u + 12345u;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = std::uint8_t(x >> 16);
    }
    return bytes;
}

inline void WriteFile(const std::string& path, const TIdBytes& content)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), std::streamsize(content.size()));
}

inline TIdBytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return TIdBytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Datagram {
    TIdBytes bytes;
    int port = 0;
    Clock::time_point at;

    std::uint16_t Opcode() const { return bytes.size() >= 2 ? DecodeWord16(bytes) : 0xFFFF; }
    std::uint16_t Word(std::size_t at2) const { return DecodeWord16(std::span(bytes).subspan(at2)); }
    std::string Text(std::size_t from) const
    {
        std::string t(bytes.begin() + std::ptrdiff_t(from), bytes.end());
        if (!t.empty() && t.back() == '\0')
            t.pop_back();
        return t;
    }
};

// A UDP socket on 127.0.0.1 played by the test. Receiving keeps the UI
// thread's queue running, since the server hands its work there.
class Peer {
public:
    Peer() { socket_.Bind("127.0.0.1", 0); }
    int Port() const { return socket_.LocalPort(); }

    void Send(int port, const TIdBytes& bytes)
    {
        socket_.SendTo("127.0.0.1", port, bytes.data(), bytes.size());
    }

    std::optional<Datagram> Receive(int timeoutMs = 5000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            orb::ui::ProcessPending();
            std::size_t length = 0;
            std::string address;
            int port = 0;
            if (socket_.ReceiveFrom(buffer_.data(), buffer_.size(), 5, length, address, port)) {
                const auto end = buffer_.begin() + std::ptrdiff_t(std::min(length, buffer_.size()));
                return Datagram{TIdBytes(buffer_.begin(), end), port, Clock::now()};
            }
            if (Clock::now() >= deadline)
                return std::nullopt;
        }
    }

    // Fails the test unless a datagram comes.
    Datagram Expect(int timeoutMs = 5000)
    {
        auto d = Receive(timeoutMs);
        if (!d) {
            ADD_FAILURE() << "no datagram within " << timeoutMs << " ms";
            return Datagram{};
        }
        return *d;
    }

private:
    orb::net::UdpSocket socket_;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(70000);
};

struct Completion {
    bool success;
    bool writeOperation;
    TPeerInfo peer;
    bool hadStream;
    std::string error;  // the server's TransferError() during the report
};

// The first resend as in service; a silent peer given up on after seconds,
// not half a minute; a write's last acknowledgement repeated for a moment.
// A window's ACK is awaited long enough that a busy test machine's pause
// never passes for a loss: these tests count every DATA.
inline const TTftpTimings kTestTimings{.FirstResendMs = 1500,
                                       .MaxResendMs = 5000,
                                       .GiveUpMs = 4000,
                                       .DallyMs = 500,
                                       .RepeatFloorMs = 20,
                                       .WindowFloorMs = 200};

class TftpServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        orb::ui::BindToCurrentThread();
        oldDir_ = std::filesystem::current_path();
        // A fresh folder of its own (create_directory is false when it exists).
        std::random_device random;
        do
            dir_ = std::filesystem::temp_directory_path() / ("tftp-test-" + std::to_string(random()));
        while (!std::filesystem::create_directory(dir_));
        std::filesystem::create_directory(dir_ / "served");
        std::filesystem::current_path(dir_ / "served");
        server = new TIdTrivialFTPServer(nullptr);
        server->Bindings().push_back({"127.0.0.1", 0});
        server->OnTransferComplete = [this](TIdTrivialFTPServer*, bool success,
                                            const TPeerInfo& peer, orb::TStream* stream,
                                            bool write) {
            completions.push_back({success, write, peer, stream != nullptr, server->TransferError()});
            delete stream;
        };
        server->TransferTimings = kTestTimings;
        server->SetActive(true);
        port = server->LocalPort();
    }

    void TearDown() override
    {
        delete server;
        // Transfers left running must not report into the next test.
        orb::ui::Shutdown();
        std::filesystem::current_path(oldDir_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Pumps the UI thread until `count` transfers have reported.
    bool WaitForCompletions(std::size_t count, int timeoutMs = 10000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (completions.size() < count && Clock::now() < deadline) {
            orb::ui::ProcessPending();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return completions.size() >= count;
    }

    static TIdBytes Rrq(const std::string& name, const std::string& tail = "octet\0"s)
    {
        return Packet(TFTP_RRQ, name + '\0' + tail);
    }
    static TIdBytes Wrq(const std::string& name, const std::string& tail = "octet\0"s)
    {
        return Packet(TFTP_WRQ, name + '\0' + tail);
    }

    std::filesystem::path dir_;
    std::filesystem::path oldDir_;
    TIdTrivialFTPServer* server = nullptr;
    int port = 0;
    std::vector<Completion> completions;
};

}  // namespace tftptest
