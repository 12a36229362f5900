// Request handling over loopback: what the server answers from its own
// port, and what it opens, creates or refuses.
#include "TftpFixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tftptest;
namespace fs = std::filesystem;

namespace {

TEST_F(TftpServerTest, a_read_request_is_served_from_a_new_port_and_reported_once)
{
    const TIdBytes content = Pattern(700);
    WriteFile("1.dat", content);
    Peer peer;
    peer.Send(port, Rrq("1.dat"));
    Datagram d1 = peer.Expect();
    ASSERT_EQ(d1.Opcode(), TFTP_DATA);
    EXPECT_NE(d1.port, port);
    EXPECT_EQ(d1.Word(2), TFTP_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(d1.bytes.size(), 516u);
    peer.Send(d1.port, BuildAckPacket(1));
    Datagram d2 = peer.Expect();
    EXPECT_EQ(d2.port, d1.port);
    EXPECT_EQ(d2.Word(2), TFTP_ERR_ACCESS_VIOLATION);
    ASSERT_EQ(d2.bytes.size(), 4u + 188u);
    TIdBytes got(d1.bytes.begin() + 4, d1.bytes.end());
    got.insert(got.end(), d2.bytes.begin() + 4, d2.bytes.end());
    EXPECT_EQ(got, content);
    peer.Send(d1.port, BuildAckPacket(2));
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_TRUE(completions[0].success);
    EXPECT_FALSE(completions[0].writeOperation);
    EXPECT_EQ(completions[0].peer.Address, "127.0.0.1");
    EXPECT_EQ(completions[0].peer.PortNumber, peer.Port());
    EXPECT_FALSE(completions[0].hadStream);  // the transfer released its file
    EXPECT_EQ(completions[0].error, "");
    EXPECT_EQ(server->TransferError(), "") << "only set during the report";
}

TEST_F(TftpServerTest, a_request_repeated_while_its_transfer_runs_starts_no_second_one)
{
    WriteFile("1.dat", Pattern(300));
    WriteFile("2.dat", Pattern(200));
    Peer peer;
    peer.Send(port, Rrq("1.dat"));
    peer.Send(port, Rrq("1.dat"));
    const Datagram first = peer.Expect();
    ASSERT_EQ(first.Opcode(), TFTP_DATA);
    // Another request from the same port is a request of its own.
    peer.Send(port, Rrq("2.dat"));
    const Datagram other = peer.Expect();
    ASSERT_EQ(other.Opcode(), TFTP_DATA);
    EXPECT_NE(other.port, first.port);
    EXPECT_EQ(other.bytes.size(), 4u + 200u);
    // The repeat got no transfer: nothing else comes before the first
    // transfer's own resend (1.5 s).
    const auto nothing = peer.Receive(600);
    EXPECT_FALSE(nothing) << "a datagram from port " << nothing->port;
    peer.Send(first.port, BuildAckPacket(1));
    peer.Send(other.port, BuildAckPacket(1));
    ASSERT_TRUE(WaitForCompletions(2));
    EXPECT_TRUE(completions[0].success && completions[1].success);

    // Once it has ended, the same request is served again; a refused one is
    // refused each time.
    peer.Send(port, Rrq("1.dat"));
    const Datagram again = peer.Expect();
    ASSERT_EQ(again.Opcode(), TFTP_DATA);
    EXPECT_EQ(again.bytes.size(), 4u + 300u);
    peer.Send(again.port, BuildAckPacket(1));
    ASSERT_TRUE(WaitForCompletions(3));
    EXPECT_TRUE(completions[2].success);
    for (int i = 0; i < 2; ++i) {
        peer.Send(port, Rrq("missing.bin"));
        const Datagram refused = peer.Expect();
        EXPECT_EQ(refused.Opcode(), TFTP_ERROR) << "attempt " << i + 1;
        EXPECT_EQ(refused.Word(2), TFTP_ERR_FILE_NOT_FOUND);
    }
    EXPECT_EQ(completions.size(), 3u);
}

struct RefusalRow {
    const char* name;
    TIdBytes request;
    int code;
    std::string message;  // "@" stands for the peer's address:port
};

TEST_F(TftpServerTest, refused_requests_get_one_error_from_the_server_port_and_the_listener_goes_on)
{
    fs::create_directory("sub");
    WriteFile("sub/inside.txt", Bytes("x"));
    WriteFile("../outside.txt", Bytes("secret"));
    const RefusalRow rows[] = {
        {"missing file", Rrq("missing.bin"), 1, "Cannot open file missing.bin"},
        {"empty name", Rrq(""), 1, "Cannot open file "},
        {"a directory", Rrq("sub"), 1, "Cannot open file sub"},
        {"dot dot", Rrq("../outside.txt"), 2, "Access to ../outside.txt denied"},
        {"dot dot inside", Rrq("sub/../../outside.txt"), 2, "Access to sub/../../outside.txt denied"},
        {"dot dot with backslashes", Rrq("sub\\..\\x"), 2, "Access to sub\\..\\x denied"},
        {"trailing dot dot", Rrq("sub/.."), 2, "Access to sub/.. denied"},
        {"absolute", Rrq("/etc/passwd"), 2, "Access to /etc/passwd denied"},
        {"leading backslash", Rrq("\\x"), 2, "Access to \\x denied"},
        {"drive letter", Rrq("C:x"), 2, "Access to C:x denied"},
        {"write out of the directory", Wrq("../escape.bin"), 2, "Access to ../escape.bin denied"},
        {"write absolute", Wrq("/tmp/escape.bin"), 2, "Access to /tmp/escape.bin denied"},
        {"unsupported mode", Rrq("sub/inside.txt", "mail\0"s), 4,
         "Unsupported transfer mode: \"mail\""},
        {"DATA on the server port", Packet(TFTP_DATA, "\0\x01xyz"s), 4,
         "Unexpected operation from @"},
        {"one byte", TIdBytes{1}, 0, "Stream read error"},
        {"empty datagram", TIdBytes{}, 0, "Stream read error"},
        {"block size no integer", Rrq("sub/inside.txt", "octet\0blksize\0abc\0"s), 0,
         "'abc' is not a valid integer value"},
        {"write to a directory", Wrq("sub"), 3, "Cannot create file sub"},
    };
    Peer peer;
    const std::string me = "127.0.0.1:" + std::to_string(peer.Port());
    for (const RefusalRow& row : rows) {
        SCOPED_TRACE(row.name);
        peer.Send(port, row.request);
        Datagram d = peer.Expect();
        EXPECT_EQ(d.port, port);
        ASSERT_EQ(d.Opcode(), TFTP_ERROR);
        EXPECT_EQ(d.Word(2), row.code);
        std::string message = row.message;
        if (auto at = message.find('@'); at != std::string::npos)
            message.replace(at, 1, me);
        EXPECT_EQ(d.Text(4), message);
        EXPECT_EQ(d.bytes.back(), 0);
        EXPECT_FALSE(peer.Receive(50)) << "one reply only";
    }
    EXPECT_FALSE(fs::exists("../escape.bin"));
    EXPECT_FALSE(fs::exists("/tmp/escape.bin"));
    EXPECT_EQ(ReadFile("../outside.txt"), Bytes("secret"));

    peer.Send(port, Rrq("sub/inside.txt"));
    Datagram d = peer.Expect();
    EXPECT_EQ(d.Opcode(), TFTP_DATA);
    EXPECT_EQ(d.Text(4), "x");
    peer.Send(d.port, BuildAckPacket(1));
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_TRUE(completions[0].success);
}

TEST_F(TftpServerTest, an_error_packet_on_the_server_port_gets_no_answer)
{
    const TIdBytes errors[] = {
        Packet(TFTP_ERROR, "\0\x04Unexpected operation from 127.0.0.1:69\0"s),
        Packet(TFTP_ERROR, "\0\x05"s),
        Packet(TFTP_ERROR, ""),
    };
    Peer peer;
    for (const TIdBytes& error : errors)
        peer.Send(port, error);
    // Requests are handled in order: the first answer is the one to this.
    peer.Send(port, Rrq("missing.bin"));
    Datagram d = peer.Expect();
    EXPECT_EQ(d.Word(2), TFTP_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(d.Text(4), "Cannot open file missing.bin");
}

struct OddFileRow {
    const char* name;
    TIdBytes request;
    int code;  // -1: served
    std::string message;
};

// With openat2, and as on a kernel without it (no link followed at all).
class OddFiles : public TftpServerTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        TftpServerTest::SetUp();
        orb::TFileStream::WithoutOpenat2 = GetParam();
    }
    void TearDown() override
    {
        orb::TFileStream::WithoutOpenat2 = false;
        TftpServerTest::TearDown();
    }
};

TEST_P(OddFiles, links_leading_out_fifos_devices_and_sockets_are_refused_with_code_2)
{
    const bool walk = GetParam();
    const fs::path outside = dir_;
    WriteFile((outside / "outside.txt").string(), Bytes("secret"));
    fs::create_directory("sub");
    WriteFile("sub/inside.txt", Bytes("inside"));
    fs::create_symlink("sub/inside.txt", "link_inside");
    fs::create_symlink(outside / "outside.txt", "link_absolute");
    fs::create_symlink("../outside.txt", "link_relative");
    fs::create_symlink("..", "link_dir");
    fs::create_symlink("missing.txt", "dangling_inside");
    fs::create_symlink("../created.txt", "dangling_out");
    fs::create_symlink("/dev/zero", "zero");
    ASSERT_EQ(::mkfifo("fifo", 0666), 0);
    const int unixSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "socket");
    ASSERT_EQ(::bind(unixSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A device node needs the right to make one (root in CI).
    const bool device = ::mknod("device", S_IFCHR | 0666, makedev(1, 5)) == 0;

    std::vector<OddFileRow> rows = {
        walk ? OddFileRow{"read a link inside", Rrq("link_inside"), 2, "Access to link_inside denied"}
             : OddFileRow{"read a link inside", Rrq("link_inside"), -1, "inside"},
        {"read an absolute link out", Rrq("link_absolute"), 2, "Access to link_absolute denied"},
        {"read a relative link out", Rrq("link_relative"), 2, "Access to link_relative denied"},
        {"read through a directory link out", Rrq("link_dir/outside.txt"), 2,
         "Access to link_dir/outside.txt denied"},
        walk ? OddFileRow{"read a dangling link inside", Rrq("dangling_inside"), 2,
                          "Access to dangling_inside denied"}
             : OddFileRow{"read a dangling link inside", Rrq("dangling_inside"), 1,
                          "Cannot open file dangling_inside"},
        {"read a dangling link out", Rrq("dangling_out"), 2, "Access to dangling_out denied"},
        {"read a link to /dev/zero", Rrq("zero"), 2, "Access to zero denied"},
        {"read a FIFO", Rrq("fifo"), 2, "Access to fifo denied"},
        {"read a socket", Rrq("socket"), 2, "Access to socket denied"},
        {"write through an absolute link out", Wrq("link_absolute"), 2,
         "Access to link_absolute denied"},
        {"write through a directory link out", Wrq("link_dir/new.txt"), 2,
         "Access to link_dir/new.txt denied"},
        {"write a dangling link out", Wrq("dangling_out"), 2, "Access to dangling_out denied"},
        {"write a link to /dev/zero", Wrq("zero"), 2, "Access to zero denied"},
        {"write a FIFO", Wrq("fifo"), 2, "Access to fifo denied"},
        {"write a socket", Wrq("socket"), 2, "Access to socket denied"},
    };
    if (device) {
        rows.push_back({"read a device", Rrq("device"), 2, "Access to device denied"});
        rows.push_back({"write a device", Wrq("device"), 2, "Access to device denied"});
    } else {
        std::cout << "[   NOTE   ] no device rows: mknod needs root\n";
    }
    Peer peer;
    std::size_t served = 0;
    for (const OddFileRow& row : rows) {
        SCOPED_TRACE(row.name);
        peer.Send(port, row.request);
        Datagram d = peer.Expect();
        if (row.code < 0) {
            ASSERT_EQ(d.Opcode(), TFTP_DATA);
            EXPECT_EQ(d.Text(4), row.message);
            peer.Send(d.port, BuildAckPacket(1));
            ++served;
            continue;
        }
        EXPECT_EQ(d.port, port);
        ASSERT_EQ(d.Opcode(), TFTP_ERROR);
        EXPECT_EQ(d.Word(2), row.code);
        EXPECT_EQ(d.Text(4), row.message);
    }
    ::close(unixSocket);
    EXPECT_EQ(ReadFile((outside / "outside.txt").string()), Bytes("secret"));
    EXPECT_FALSE(fs::exists(outside / "created.txt"));
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_EQ(ReadFile("sub/inside.txt"), Bytes("inside"));
    EXPECT_TRUE(fs::is_fifo("fifo"));

    // Nothing of that blocked the server.
    peer.Send(port, Rrq("sub/inside.txt"));
    Datagram d = peer.Expect();
    EXPECT_EQ(d.Text(4), "inside");
    peer.Send(d.port, BuildAckPacket(1));
    ASSERT_TRUE(WaitForCompletions(served + 1));
    for (const Completion& c : completions)
        EXPECT_TRUE(c.success);
}

// A FIFO is refused without being opened even for a moment: opening its
// read end would let a writer waiting on it through and make its writes
// fail once the server closes it again.
TEST_P(OddFiles, a_fifo_is_refused_without_ever_being_opened)
{
    ASSERT_EQ(::mkfifo("fifo", 0666), 0);
    fs::create_directory("sub");
    fs::create_symlink("fifo", "fifo_link");
    fs::create_symlink("../fifo", "sub/fifo_up");
    std::atomic<bool> writerThrough{false};
    std::thread writer([&] {
        const int fd = ::open("fifo", O_WRONLY);  // blocks until a reader opens it
        writerThrough = true;
        if (fd >= 0)
            ::close(fd);
    });
    // However the test ends, the writer is let through and joined.
    struct LetThrough {
        std::thread& writer;
        ~LetThrough()
        {
            const int reader = ::open("fifo", O_RDONLY | O_NONBLOCK);
            writer.join();
            ::close(reader);
        }
    } letThrough{writer};
    struct Row {
        const char* name;
        std::string file;
    } rows[] = {
        {"by its name", "fifo"},
        {"through a link beside it", "fifo_link"},
        {"through a link in a sub-folder", "sub/fifo_up"},
    };
    Peer peer;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        peer.Send(port, Rrq(row.file));
        Datagram d = peer.Expect();
        ASSERT_EQ(d.Opcode(), TFTP_ERROR);
        EXPECT_EQ(d.Word(2), 2);
        EXPECT_EQ(d.Text(4), "Access to " + row.file + " denied");
    }
    // An open of the read end lets the writer through at once; it has had
    // the time to show.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(writerThrough);
}

INSTANTIATE_TEST_SUITE_P(Resolving, OddFiles, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "component_walk" : "openat2");
                         });

TEST_F(TftpServerTest, a_request_longer_than_the_buffer_is_refused_whole_and_one_of_8192_is_taken)
{
    Peer peer;
    TIdBytes tooLong = Rrq(std::string(9000, 'a'));
    peer.Send(port, tooLong);
    Datagram d = peer.Expect();
    EXPECT_EQ(d.Opcode(), TFTP_ERROR);
    EXPECT_EQ(d.Word(2), TFTP_ERR_ILLEGAL_OPERATION);
    EXPECT_EQ(d.Text(4), "Request of " + std::to_string(tooLong.size()) +
                             " bytes is longer than 8192 bytes");

    TIdBytes exact = Rrq(std::string(8192 - 2 - 1 - 6, 'b'));
    ASSERT_EQ(exact.size(), 8192u);
    peer.Send(port, exact);
    d = peer.Expect();
    EXPECT_EQ(d.Word(2), TFTP_ERR_FILE_NOT_FOUND);  // taken apart: the (too long) name is just not there
    EXPECT_EQ(d.Text(4).rfind("Cannot open file bbb", 0), 0u);
}

TEST_F(TftpServerTest, a_write_request_truncates_the_file_at_once_and_stores_what_arrives)
{
    WriteFile("2.dat", Pattern(3000));
    Peer peer;
    peer.Send(port, Wrq("2.dat"));
    Datagram ack0 = peer.Expect();
    EXPECT_EQ(ack0.bytes, BuildAckPacket(0));
    EXPECT_NE(ack0.port, port);
    EXPECT_EQ(fs::file_size("2.dat"), 0u);

    peer.Send(ack0.port, Data(1, Bytes("hello")));
    EXPECT_EQ(peer.Expect().bytes, BuildAckPacket(1));
    ASSERT_TRUE(WaitForCompletions(1));
    EXPECT_TRUE(completions[0].success);
    EXPECT_TRUE(completions[0].writeOperation);
    EXPECT_EQ(ReadFile("2.dat"), Bytes("hello"));

    peer.Send(port, Wrq("new.dat"));
    EXPECT_EQ(peer.Expect().bytes, BuildAckPacket(0));
    EXPECT_TRUE(fs::exists("new.dat"));
}

TEST_F(TftpServerTest, a_file_being_sent_can_be_read_again_but_not_written_and_one_being_received_neither)
{
    WriteFile("big.dat", Pattern(5000));
    Peer reader;
    reader.Send(port, Rrq("big.dat"));
    Datagram first = reader.Expect();
    ASSERT_EQ(first.Opcode(), TFTP_DATA);

    Peer other;
    other.Send(port, Wrq("big.dat"));
    Datagram refused = other.Expect();
    EXPECT_EQ(refused.Word(2), TFTP_ERR_ALLOCATION_EXCEEDED);
    EXPECT_EQ(refused.Text(4), "Cannot create file big.dat");
    EXPECT_EQ(fs::file_size("big.dat"), 5000u);  // not truncated

    other.Send(port, Rrq("big.dat"));
    Datagram second = other.Expect();
    EXPECT_EQ(second.Opcode(), TFTP_DATA);
    EXPECT_NE(second.port, first.port);  // two independent transfers

    Peer writer;
    writer.Send(port, Wrq("up.dat"));
    Datagram ack0 = writer.Expect();
    ASSERT_EQ(ack0.bytes, BuildAckPacket(0));
    other.Send(port, Rrq("up.dat"));
    EXPECT_EQ(other.Expect().Word(2), TFTP_ERR_FILE_NOT_FOUND);
    other.Send(port, Wrq("up.dat"));
    EXPECT_EQ(other.Expect().Word(2), TFTP_ERR_ALLOCATION_EXCEEDED);

    // End all three; then both files are free again.
    reader.Send(first.port, Packet(TFTP_ERROR, "\0\0stop\0"s));
    other.Send(second.port, Packet(TFTP_ERROR, "\0\0stop\0"s));
    writer.Send(ack0.port, Packet(TFTP_ERROR, "\0\0stop\0"s));
    ASSERT_TRUE(WaitForCompletions(3));
    Peer last;
    last.Send(port, Wrq("big.dat"));
    EXPECT_EQ(last.Expect().bytes, BuildAckPacket(0));
}

TEST_F(TftpServerTest, netascii_is_served_byte_for_byte)
{
    const TIdBytes content = Bytes("line\nline\r\nend\r");
    WriteFile("t.txt", content);
    Peer peer;
    peer.Send(port, Rrq("t.txt", "NetAscii\0"s));
    Datagram d = peer.Expect();
    EXPECT_EQ(TIdBytes(d.bytes.begin() + 4, d.bytes.end()), content);
}

TEST_F(TftpServerTest, hooks_decide_access_rename_supply_streams_and_fail_with_their_kind)
{
    WriteFile("real.dat", Bytes("from disk"));
    auto* supplied = new orb::TMemoryStream(Bytes("from memory"));
    orb::TStream* completedStream = nullptr;
    server->OnTransferComplete = [&](TIdTrivialFTPServer* sender, bool success, const TPeerInfo& peer,
                                     orb::TStream* stream, bool write) {
        completions.push_back({success, write, peer, stream != nullptr, sender->TransferError()});
        completedStream = stream;
    };
    server->OnReadFile = [&](TIdTrivialFTPServer* sender, std::string& name, const TPeerInfo& peer,
                             bool& grant, orb::TStream*& stream, bool& freeOnComplete) {
        EXPECT_EQ(sender, server);
        EXPECT_EQ(peer.Address, "127.0.0.1");
        EXPECT_TRUE(grant);
        EXPECT_EQ(stream, nullptr);
        EXPECT_TRUE(freeOnComplete);
        if (name == "denied")
            grant = false;
        else if (name == "alias")
            name = "real.dat";
        else if (name == "memory") {
            stream = supplied;
            freeOnComplete = false;
        } else if (name == "exists")
            throw EIdTFTPFileAlreadyExists("It is there already");
        else if (name == "broken")
            throw orb::Exception("Hook broke");
    };
    Peer peer;
    struct Row {
        const char* name;
        int code;  // -1: served
        std::string text;
    } rows[] = {
        {"denied", 2, "Access to denied denied"},
        {"exists", 6, "It is there already"},
        {"broken", 0, "Hook broke"},
        {"alias", -1, "from disk"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        peer.Send(port, Rrq(row.name));
        Datagram d = peer.Expect();
        if (row.code < 0) {
            EXPECT_EQ(d.Opcode(), TFTP_DATA);
            peer.Send(d.port, BuildAckPacket(1));
        } else {
            EXPECT_EQ(d.Opcode(), TFTP_ERROR);
            EXPECT_EQ(d.Word(2), row.code);
        }
        EXPECT_EQ(d.Text(4), row.text);
    }
    ASSERT_TRUE(WaitForCompletions(1));

    peer.Send(port, Rrq("memory"));
    Datagram d = peer.Expect();
    EXPECT_EQ(d.Text(4), "from memory");
    peer.Send(d.port, BuildAckPacket(1));
    ASSERT_TRUE(WaitForCompletions(2));
    EXPECT_TRUE(completions[1].success);
    EXPECT_EQ(completedStream, supplied);  // not released: the hook keeps it
    delete supplied;
}

TEST_F(TftpServerTest, activation_failures_have_their_own_messages)
{
    TIdTrivialFTPServer second(nullptr);
    EXPECT_EQ(second.DefaultPort(), 69);
    second.Bindings().push_back({"127.0.0.1", port});
    try {
        second.SetActive(true);
        FAIL() << "bound a port in use";
    } catch (const EIdException& e) {
        EXPECT_EQ(e.Message(), "Could not bind socket. Address and port are already in use.");
    }
    EXPECT_FALSE(second.Active());

    TIdTrivialFTPServer third(nullptr);
    third.SetDefaultPort(0);
    try {
        third.SetActive(true);
        FAIL() << "activated without bindings";
    } catch (const EIdException& e) {
        EXPECT_EQ(e.Message(), "No bindings specified.");
    }
}

// With ThreadedEvent nothing waits for the UI thread, which here never runs
// its queue: requests are answered, refused and reported all the same, each
// end on the transfer's own thread, one report at a time.
TEST_F(TftpServerTest, threaded_events_answer_and_report_while_the_ui_thread_is_busy)
{
    server->SetActive(false);
    server->ThreadedEvent = true;
    std::mutex mutex;
    std::vector<std::pair<Completion, std::thread::id>> ends;
    int inReport = 0, mostAtOnce = 0;
    server->OnTransferComplete = [&](TIdTrivialFTPServer*, bool success, const TPeerInfo& peer,
                                     orb::TStream* stream, bool write) {
        {
            std::lock_guard lock(mutex);
            mostAtOnce = std::max(mostAtOnce, ++inReport);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // another end may come meanwhile
        std::lock_guard lock(mutex);
        --inReport;
        ends.push_back({{success, write, peer, stream != nullptr, server->TransferError()},
                        std::this_thread::get_id()});
        delete stream;
    };
    server->SetActive(true);
    port = server->LocalPort();
    const TIdBytes content = Pattern(700);
    WriteFile("1.dat", content);

    struct Raw {
        orb::net::UdpSocket socket;
        Raw() { socket.Bind("127.0.0.1", 0); }
        // No ProcessPending: the UI thread stays busy.
        std::optional<Datagram> Receive()
        {
            std::vector<std::uint8_t> buffer(2048);
            std::size_t length = 0;
            std::string address;
            int from = 0;
            if (!socket.ReceiveFrom(buffer.data(), buffer.size(), 5000, length, address, from))
                return std::nullopt;
            buffer.resize(std::min(length, buffer.size()));
            return Datagram{buffer, from, Clock::now()};
        }
        void Send(int to, const TIdBytes& bytes) { socket.SendTo("127.0.0.1", to, bytes.data(), bytes.size()); }
    } whole, refused, aborted;

    whole.Send(port, Rrq("1.dat"));
    refused.Send(port, Rrq("missing.dat"));
    aborted.Send(port, Rrq("1.dat"));
    const auto d1 = whole.Receive();
    ASSERT_TRUE(d1 && d1->Opcode() == TFTP_DATA && d1->port != port);
    whole.Send(d1->port, BuildAckPacket(1));
    const auto d2 = whole.Receive();
    ASSERT_TRUE(d2 && d2->Opcode() == TFTP_DATA);
    TIdBytes got(d1->bytes.begin() + 4, d1->bytes.end());
    got.insert(got.end(), d2->bytes.begin() + 4, d2->bytes.end());
    EXPECT_EQ(got, content);
    whole.Send(d1->port, BuildAckPacket(2));
    const auto error = refused.Receive();
    ASSERT_TRUE(error && error->Opcode() == TFTP_ERROR);
    EXPECT_EQ(error->port, port);
    EXPECT_EQ(error->Text(4), "Cannot open file missing.dat");
    const auto first = aborted.Receive();
    ASSERT_TRUE(first && first->Opcode() == TFTP_DATA);
    aborted.Send(first->port, BuildErrorPacket(0, "enough"));

    const auto ended = [&] {
        std::lock_guard lock(mutex);
        return ends.size() >= 2;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!ended() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mutex);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(mostAtOnce, 1);
    for (const auto& [end, thread] : ends) {
        EXPECT_NE(thread, std::this_thread::get_id());
        EXPECT_FALSE(end.hadStream);
        if (end.peer.PortNumber == whole.socket.LocalPort()) {
            EXPECT_TRUE(end.success);
            EXPECT_EQ(end.error, "");
        } else {
            EXPECT_EQ(end.peer.PortNumber, aborted.socket.LocalPort());
            EXPECT_FALSE(end.success);
            EXPECT_NE(end.error.find("enough"), std::string::npos) << end.error;
        }
    }
}

// With ThreadedEvent a one-block file's transfer may end on the receiving
// thread with the peer's first answer, or go on elsewhere when that answer
// is slow or a request comes first: every way, it ends once, as it should.
TEST_F(TftpServerTest, a_one_block_transfer_ends_once_however_its_first_answer_comes)
{
    server->SetActive(false);
    server->ThreadedEvent = true;
    std::mutex mutex;
    std::vector<Completion> ends;
    server->OnTransferComplete = [&](TIdTrivialFTPServer*, bool success, const TPeerInfo& peer,
                                     orb::TStream* stream, bool write) {
        std::lock_guard lock(mutex);
        ends.push_back({success, write, peer, stream != nullptr, server->TransferError()});
        delete stream;
    };
    server->SetActive(true);
    port = server->LocalPort();
    WriteFile("1.dat", Pattern(100));

    struct Row {
        const char* name;
        int delayMs;         // before the answer
        bool otherRequest;   // another peer's request comes first
        bool abort;          // the answer is an ERROR, not ACK 1
        bool strangerFirst;  // another port's datagram reaches the transfer first
    } rows[] = {
        {"acknowledged at once", 0, false, false, false},
        {"aborted at once", 0, false, true, false},
        {"acknowledged after another request", 0, true, false, false},
        {"acknowledged after a stranger's datagram", 0, false, false, true},
        {"acknowledged late", 150, false, false, false},
        {"aborted late", 150, false, true, false},
    };
    std::size_t expected = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Peer peer;
        peer.Send(port, Rrq("1.dat"));
        const Datagram d = peer.Expect();
        ASSERT_EQ(d.Opcode(), TFTP_DATA);
        ASSERT_EQ(d.bytes.size(), 104u);
        if (row.otherRequest) {
            Peer other;
            other.Send(port, Rrq("1.dat"));
            const Datagram o = other.Expect();
            ASSERT_EQ(o.Opcode(), TFTP_DATA);
            other.Send(o.port, BuildAckPacket(1));
            ++expected;
        }
        if (row.strangerFirst) {
            Peer stranger;
            stranger.Send(d.port, BuildAckPacket(1));
            EXPECT_EQ(stranger.Expect().Word(2), TFTP_ERR_UNKNOWN_TRANSFER_ID);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(row.delayMs));
        peer.Send(d.port, row.abort ? BuildErrorPacket(0, "enough") : BuildAckPacket(1));
        ++expected;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (ends.size() >= expected || Clock::now() > deadline)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // A second report of the same transfer would come right after the first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lock(mutex);
        ASSERT_EQ(ends.size(), expected);
        const auto mine = [&](const Completion& c) { return c.peer.PortNumber == peer.Port(); };
        ASSERT_EQ(std::count_if(ends.begin(), ends.end(), mine), 1);
        const Completion& end = *std::find_if(ends.begin(), ends.end(), mine);
        EXPECT_EQ(end.success, !row.abort);
        EXPECT_FALSE(end.hadStream);
        if (row.abort)
            EXPECT_NE(end.error.find("enough"), std::string::npos) << end.error;
        else
            EXPECT_EQ(end.error, "");
    }
}

TEST_F(TftpServerTest, an_owner_destroys_an_active_server_and_frees_its_port)
{
    delete server;
    server = nullptr;
    auto* owner = new orb::TComponent(nullptr);
    auto* owned = new TIdTrivialFTPServer(owner);
    owned->Bindings().push_back({"127.0.0.1", port});
    owned->SetActive(true);
    delete owner;
    TIdTrivialFTPServer again(nullptr);
    again.Bindings().push_back({"127.0.0.1", port});
    EXPECT_NO_THROW(again.SetActive(true));
}

}  // namespace
