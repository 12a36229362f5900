/*
 * Drives a TTransferBook through the server's callbacks without a network: Serve hooks the book to
 * the server, OnReadFile hands out a stream for a request, and OnTransferComplete reports an end.
 * Both requests name the same peer, so the peer alone cannot tell which transfer ended; each
 * stream is therefore released just before its end is reported. ReportFor must then list the
 * transfers in the order of the requests, not of their ends.
 */
#include "tools/flash/Transfers.h"

#include "station/RunRecords.h"
#include "platform/tests/TestSystem.h"
#include "tftp/IdTrivialFTPServer.h"
#include "tools/flash/Preflight.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

using namespace orb::flash;

// A device that repeats its request before the first answer has two
// transfers from one address and port; each end must reach its own record,
// whichever ends first.
TEST(TransferBook, a_repeated_request_from_one_port_keeps_each_transfers_end_apart)
{
    const std::string folder = orb::test::MakeTempFolder("orb-transfers");
    TImages images;
    images.Add("1.dat", std::string(1500, 'x'));
    TTransferAttribution attribution(std::chrono::milliseconds(10000));
    attribution.Know(0, "192.0.2.5", false);
    TTransferBook book(images, attribution);
    auto writer = std::make_shared<orb::station::TLogWriter>();
    book.AddDevice("/dev/ttyX", std::make_shared<orb::station::TRunRecords>(folder, "dev", writer));
    TIdTrivialFTPServer server(nullptr);
    book.Serve(server);

    const TPeerInfo peer{"192.0.2.5", 2000};
    const auto ask = [&] {
        std::string name = "1.dat";
        bool grant = false;
        bool freeOnComplete = false;
        orb::TStream* stream = nullptr;
        // The streams are the test's to delete: freeOnComplete is not looked at, and both are
        // released by hand below.
        server.OnReadFile(&server, name, peer, grant, stream, freeOnComplete);
        EXPECT_TRUE(grant);
        return stream;
    };
    orb::TStream* first = ask();
    orb::TStream* repeat = ask();
    std::vector<char> buffer(2000);
    // Asks for 2000 bytes of a 1500-byte image: the report must count the 1500 delivered, not the
    // size asked for.
    first->Read(buffer.data(), buffer.size());
    repeat->Read(buffer.data(), 512);
    // As the server does: the stream released, then the end reported.
    delete repeat;
    server.OnTransferComplete(&server, false, peer, nullptr, false);
    delete first;
    server.OnTransferComplete(&server, true, peer, nullptr, false);

    const std::vector<TTransferReport> reports = book.ReportFor(0, std::chrono::steady_clock::now());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].finished && reports[0].complete);
    EXPECT_EQ(reports[0].bytes, 1500);
    EXPECT_TRUE(reports[1].finished);
    EXPECT_FALSE(reports[1].complete);
    EXPECT_EQ(reports[1].bytes, 512);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
