// Which device a TFTP request is given to, step by step, on a made-up clock.
#include "tools/flash/Attribution.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace orb::flash {
namespace {

using TKind = TAttribution::TKind;
using std::chrono::milliseconds;

// Each test gets a new fixture, so no address or claim carries over. A load line's claim stays
// fresh for the 10000 ms given here, and the times in the tests are chosen around that limit.
class Attribution : public ::testing::Test {
protected:
    TTransferAttribution::TTime At(int ms) const { return start + milliseconds(ms); }

    TTransferAttribution::TTime start{};
    TTransferAttribution a{milliseconds(10000)};
};

TEST_F(Attribution, the_first_request_after_a_load_line_teaches_the_device_its_address)
{
    // The load line opens device 0's claim on 1.dat, and the first request for that file from an
    // unknown address settles it. The requests at 400 s come long after the claim's time, so only
    // the learned address can explain them.
    a.LoadLineSent(0, "1.dat", At(0));
    const TAttribution first = a.Request("1.dat", "10.0.0.5", At(300));
    EXPECT_EQ(first.kind, TKind::akDevice);
    EXPECT_EQ(first.device, 0);
    EXPECT_EQ(a.AddressOf(0), "10.0.0.5");
    // Later requests from that address are the device's, whatever the file.
    EXPECT_EQ(a.Request("2.dat", "10.0.0.5", At(400000)).device, 0);
    EXPECT_EQ(a.Request("1.dat", "10.0.0.5", At(400001)).device, 0);
}

TEST_F(Attribution, a_device_of_unknown_address_waits_while_another_one_holds_a_fresh_claim)
{
    EXPECT_TRUE(a.MayLoad(0, At(0)));
    a.LoadLineSent(0, "1.dat", At(0));
    EXPECT_TRUE(a.MayLoad(0, At(1))) << "its own second load line";
    EXPECT_FALSE(a.MayLoad(1, At(1)));
    // The request answers device 0's claim, which frees the next device at once, well before the
    // 10 s are over.
    a.Request("1.dat", "10.0.0.5", At(200));
    EXPECT_TRUE(a.MayLoad(1, At(200)));
    a.LoadLineSent(1, "1.dat", At(200));
    EXPECT_TRUE(a.MayLoad(0, At(201))) << "a device of known address never waits";
    EXPECT_FALSE(a.MayLoad(2, At(201)));
    EXPECT_TRUE(a.MayLoad(2, At(10201))) << "a claim goes stale";
    // The clock goes back to 202 on purpose: device 1's claim from 200 would still be fresh, so
    // only the device's end can let device 2 go.
    a.DeviceEnded(1);
    EXPECT_TRUE(a.MayLoad(2, At(202))) << "a claim lapses with its device";
}

TEST_F(Attribution, a_device_that_never_asks_holds_the_others_back_only_so_long)
{
    a.LoadLineSent(0, "1.dat", At(0));  // never sends its request
    // The limit itself still counts as fresh: held back at 10000 ms, let go at 10001.
    EXPECT_FALSE(a.MayLoad(1, At(10000)));
    EXPECT_TRUE(a.MayLoad(1, At(10001)));
    a.LoadLineSent(1, "1.dat", At(10001));
    // Device 1's, or device 0's late one: not told by a guess.
    const TAttribution r = a.Request("1.dat", "10.0.0.6", At(10100));
    EXPECT_EQ(r.kind, TKind::akAmbiguous);
    EXPECT_EQ(r.candidates, (std::vector<TDeviceId>{0, 1}));
    a.DeviceEnded(0);
    const TAttribution late = a.Request("1.dat", "10.0.0.6", At(30000));
    EXPECT_EQ(late.device, 1);
    EXPECT_NE(late.why.find("late request"), std::string::npos);
}

TEST_F(Attribution, two_claims_alike_make_a_request_from_a_new_address_ambiguous)
{
    // Both load lines are reported without asking MayLoad first, which would have held the second
    // device back.
    a.LoadLineSent(0, "1.dat", At(0));
    a.LoadLineSent(1, "1.dat", At(0));
    const TAttribution r = a.Request("1.dat", "10.0.0.5", At(5));
    EXPECT_EQ(r.kind, TKind::akAmbiguous);
    EXPECT_EQ(r.candidates, (std::vector<TDeviceId>{0, 1}));
    // An ambiguous request must teach no address: a wrong one would draw all later requests from
    // it to the wrong device.
    EXPECT_FALSE(a.AddressOf(0));
    EXPECT_FALSE(a.AddressOf(1));
    EXPECT_EQ(a.Request("1.dat", "10.0.0.5", At(20000)).kind, TKind::akAmbiguous) << "both stale";
}

TEST_F(Attribution, a_request_no_claim_fits_is_stray)
{
    EXPECT_EQ(a.Request("1.dat", "10.0.0.9", At(0)).kind, TKind::akStray);
    a.LoadLineSent(0, "1.dat", At(0));
    EXPECT_EQ(a.Request("2.dat", "10.0.0.9", At(1)).kind, TKind::akStray) << "a claim is for its own file";
    // The stray request for 2.dat neither used up the claim nor marked the address, so the same
    // address can still become device 0's.
    EXPECT_EQ(a.Request("1.dat", "10.0.0.9", At(2)).device, 0);
}

TEST_F(Attribution, a_known_address_wins_over_an_open_claim)
{
    a.LoadLineSent(0, "1.dat", At(0));
    a.Request("1.dat", "10.0.0.5", At(10));
    a.LoadLineSent(1, "1.dat", At(10));
    // Device 0 fetching again (its second load line) while device 1 waits
    // for its first request.
    EXPECT_EQ(a.Request("1.dat", "10.0.0.5", At(11)).device, 0);
    EXPECT_EQ(a.Request("1.dat", "10.0.0.6", At(12)).device, 1);
}

TEST_F(Attribution, a_device_whose_address_is_given_loads_at_once_and_holds_nobody_back)
{
    a.Know(0, "10.0.0.5", false);  // a fleet file
    a.Know(1, "10.0.0.6", true);   // learned in an earlier run
    a.LoadLineSent(0, "1.dat", At(0));
    a.LoadLineSent(1, "1.dat", At(0));
    EXPECT_TRUE(a.MayLoad(2, At(1))) << "their load lines queue nobody";
    a.LoadLineSent(2, "1.dat", At(1));  // unknown, its request not come yet
    EXPECT_TRUE(a.MayLoad(0, At(2)));
    EXPECT_TRUE(a.MayLoad(1, At(2)));
    EXPECT_FALSE(a.MayLoad(3, At(2))) << "device 2's claim still does";
    EXPECT_EQ(a.Request("1.dat", "10.0.0.6", At(3)).device, 1);
    EXPECT_EQ(a.Request("1.dat", "10.0.0.5", At(4)).device, 0);
    // A new address goes to the one device of unknown address, not to a
    // device whose presumed address has been seen.
    EXPECT_EQ(a.Request("1.dat", "10.0.0.7", At(5)).device, 2);
    // Its request from the presumed address, at 3 ms, confirmed it.
    EXPECT_FALSE(a.Unconfirmed(1));
    EXPECT_TRUE(a.Learned(1));
    EXPECT_FALSE(a.Learned(0)) << "a given address was not learned";
    EXPECT_TRUE(a.Learned(2));
}

TEST_F(Attribution, a_presumed_address_proved_wrong_by_the_only_request_that_fits_is_replaced)
{
    a.Know(0, "10.0.0.5", true);
    a.Know(1, "10.0.0.6", false);
    a.LoadLineSent(0, "1.dat", At(0));
    a.LoadLineSent(1, "1.dat", At(0));
    EXPECT_TRUE(a.Unconfirmed(0));
    EXPECT_EQ(a.Request("1.dat", "10.0.0.6", At(1)).device, 1);
    const TAttribution moved = a.Request("1.dat", "10.0.0.9", At(2));
    EXPECT_EQ(moved.kind, TKind::akDevice);
    EXPECT_EQ(moved.device, 0);
    // The result carries the address that was dropped, so the caller can tell of it and forget it.
    EXPECT_EQ(moved.unlearned, "10.0.0.5");
    EXPECT_EQ(a.AddressOf(0), "10.0.0.9");
    EXPECT_FALSE(a.Unconfirmed(0));
    EXPECT_EQ(a.Request("2.dat", "10.0.0.5", At(3)).kind, TKind::akStray) << "the old address is nobody's now";
    EXPECT_EQ(a.Request("2.dat", "10.0.0.9", At(4)).device, 0);
}

TEST_F(Attribution, a_given_address_is_never_moved_and_two_presumed_devices_are_not_guessed_between)
{
    a.Know(0, "10.0.0.5", false);
    a.LoadLineSent(0, "1.dat", At(0));
    // Device 0's claim is open and for this very file, but its given address rules out any other,
    // so the request fits nobody.
    EXPECT_EQ(a.Request("1.dat", "10.0.0.9", At(1)).kind, TKind::akStray);
    EXPECT_EQ(a.AddressOf(0), "10.0.0.5");

    a.Know(1, "10.0.0.6", true);
    a.Know(2, "10.0.0.7", true);
    a.LoadLineSent(1, "1.dat", At(2));
    a.LoadLineSent(2, "1.dat", At(2));
    const TAttribution r = a.Request("1.dat", "10.0.0.8", At(3));
    EXPECT_EQ(r.kind, TKind::akAmbiguous);
    // Device 0's claim is still open too, but it is no candidate because its address was given.
    EXPECT_EQ(r.candidates, (std::vector<TDeviceId>{1, 2}));
    EXPECT_TRUE(a.Unconfirmed(1));
    EXPECT_TRUE(a.Unconfirmed(2));
}

}  // namespace
}  // namespace orb::flash

// Devices of unknown address ask from their own threads: of several that ask
// at once, exactly one is let go.
TEST(AttributionRace, of_devices_asking_at_once_one_is_let_go)
{
    using namespace orb::flash;
    // A race shows only in some interleavings, hence many rounds, each with new bookkeeping and no
    // claims.
    for (int round = 0; round < 50; ++round) {
        TTransferAttribution a{std::chrono::milliseconds(10000)};
        const auto now = std::chrono::steady_clock::now();
        std::atomic<int> let{0};
        std::vector<std::thread> devices;
        // TryLoad has to check and claim in one step; with MayLoad and then LoadLineSent, two
        // threads could both be let go before either had claimed. All four pass the same time, so
        // no claim can age in between. The id is captured by value because the loop changes it
        // while the threads run.
        for (TDeviceId id = 0; id < 4; ++id)
            devices.emplace_back([&, id] { let += a.TryLoad(id, "1.dat", now) ? 1 : 0; });
        // All threads must be done before the count is read and before the objects they refer to
        // go out of scope.
        for (std::thread& device : devices)
            device.join();
        ASSERT_EQ(let, 1) << "round " << round;
    }
}
