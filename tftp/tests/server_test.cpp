// Request handling over loopback: what the server answers from its own
// port, and what it opens, creates or refuses.
#include "TftpFixture.h"

#include <filesystem>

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
    EXPECT_EQ(d1.Word(2), 1);
    EXPECT_EQ(d1.bytes.size(), 516u);
    peer.Send(d1.port, BuildAckPacket(1));
    Datagram d2 = peer.Expect();
    EXPECT_EQ(d2.port, d1.port);
    EXPECT_EQ(d2.Word(2), 2);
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

TEST_F(TftpServerTest, a_request_longer_than_the_buffer_is_refused_whole_and_one_of_8192_is_taken)
{
    Peer peer;
    TIdBytes tooLong = Rrq(std::string(9000, 'a'));
    peer.Send(port, tooLong);
    Datagram d = peer.Expect();
    EXPECT_EQ(d.Opcode(), TFTP_ERROR);
    EXPECT_EQ(d.Word(2), 4);
    EXPECT_EQ(d.Text(4), "Request of " + std::to_string(tooLong.size()) +
                             " bytes is longer than 8192 bytes");

    TIdBytes exact = Rrq(std::string(8192 - 2 - 1 - 6, 'b'));
    ASSERT_EQ(exact.size(), 8192u);
    peer.Send(port, exact);
    d = peer.Expect();
    EXPECT_EQ(d.Word(2), 1);  // taken apart: the (too long) name is just not there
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
    EXPECT_EQ(refused.Word(2), 3);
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
    EXPECT_EQ(other.Expect().Word(2), 1);
    other.Send(port, Wrq("up.dat"));
    EXPECT_EQ(other.Expect().Word(2), 3);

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
    server->OnTransferComplete = [&](TIdTrivialFTPServer*, bool success, const TPeerInfo& peer,
                                     orb::TStream* stream, bool write) {
        completions.push_back({success, write, peer, stream != nullptr});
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
