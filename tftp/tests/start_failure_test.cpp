// Threads that cannot be created: the UDP server's listener and a transfer.
#include "platform/tests/ThreadMakers.h"
#include "tftp/tests/TftpFixture.h"

namespace tftptest {
namespace {

TEST(UdpServerStartFailure, activation_raises_the_reason_and_leaves_the_server_inactive)
{
    orb::ui::BindToCurrentThread();
    TIdTrivialFTPServer server(nullptr);
    server.Bindings().push_back({"127.0.0.1", 0});
    {
        orb::test::FailingThreadMaker failing;
        try {
            server.SetActive(true);
            ADD_FAILURE() << "SetActive did not raise";
        } catch (const orb::EThread& e) {
            EXPECT_EQ(e.Message(), orb::test::FailingThreadMaker::kMessage);
        }
    }
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.LocalPort(), 0);  // its socket is closed again
    server.SetActive(true);
    EXPECT_TRUE(server.Active());
    EXPECT_NE(server.LocalPort(), 0);
}

TEST_F(TftpServerTest, a_transfer_that_cannot_start_answers_with_an_error_and_releases_the_file)
{
    WriteFile("1.dat", Pattern(100));
    Peer peer;
    {
        orb::test::FailingThreadMaker failing;
        peer.Send(port, Rrq("1.dat"));
        Datagram refused = peer.Expect();
        EXPECT_EQ(refused.Opcode(), TFTP_ERROR);
        EXPECT_EQ(refused.Word(2), 0);
        EXPECT_EQ(refused.Text(4), orb::test::FailingThreadMaker::kMessage);
    }
    EXPECT_TRUE(completions.empty());
    // The server still listens, and the file is not held by the failed start.
    peer.Send(port, Wrq("1.dat"));
    Datagram ack = peer.Expect();
    EXPECT_EQ(ack.Opcode(), TFTP_ACK) << ack.Text(4);
}

}  // namespace
}  // namespace tftptest
