// Which device a TFTP request is given to, step by step.
#include "tools/flash/Attribution.h"

#include <gtest/gtest.h>

namespace orb::flash {
namespace {

using TKind = TAttribution::TKind;

TEST(Attribution, the_first_request_after_a_load_line_teaches_the_device_its_address)
{
    TTransferAttribution a;
    a.LoadLineSent(0, "1.dat");
    const TAttribution first = a.Request("1.dat", "10.0.0.5");
    EXPECT_EQ(first.kind, TKind::akDevice);
    EXPECT_EQ(first.device, 0);
    EXPECT_EQ(a.AddressOf(0), "10.0.0.5");
    // Later requests from that address are the device's, whatever the file.
    EXPECT_EQ(a.Request("2.dat", "10.0.0.5").device, 0);
    EXPECT_EQ(a.Request("1.dat", "10.0.0.5").device, 0);
}

TEST(Attribution, a_device_of_unknown_address_waits_while_another_one_holds_a_claim)
{
    TTransferAttribution a;
    EXPECT_TRUE(a.MayLoad(0));
    a.LoadLineSent(0, "1.dat");
    EXPECT_TRUE(a.MayLoad(0)) << "its own second load line";
    EXPECT_FALSE(a.MayLoad(1));
    a.Request("1.dat", "10.0.0.5");
    EXPECT_TRUE(a.MayLoad(1));
    a.LoadLineSent(1, "1.dat");
    EXPECT_TRUE(a.MayLoad(0)) << "a device of known address never waits";
    EXPECT_FALSE(a.MayLoad(2));
    a.DeviceEnded(1);
    EXPECT_TRUE(a.MayLoad(2)) << "a claim lapses with its device";
}

TEST(Attribution, two_open_claims_make_a_request_from_a_new_address_ambiguous)
{
    TTransferAttribution a;
    a.LoadLineSent(0, "1.dat");
    a.LoadLineSent(1, "1.dat");  // sent after the wait ran out
    const TAttribution r = a.Request("1.dat", "10.0.0.5");
    EXPECT_EQ(r.kind, TKind::akAmbiguous);
    EXPECT_EQ(r.candidates, (std::vector<TDeviceId>{0, 1}));
    EXPECT_FALSE(a.AddressOf(0));
    EXPECT_FALSE(a.AddressOf(1));
}

TEST(Attribution, a_request_no_claim_fits_is_stray)
{
    TTransferAttribution a;
    EXPECT_EQ(a.Request("1.dat", "10.0.0.9").kind, TKind::akStray);
    a.LoadLineSent(0, "1.dat");
    EXPECT_EQ(a.Request("2.dat", "10.0.0.9").kind, TKind::akStray) << "a claim is for its own file";
    EXPECT_EQ(a.Request("1.dat", "10.0.0.9").device, 0);
}

TEST(Attribution, a_known_address_wins_over_an_open_claim)
{
    TTransferAttribution a;
    a.LoadLineSent(0, "1.dat");
    a.Request("1.dat", "10.0.0.5");
    a.LoadLineSent(1, "1.dat");
    // Device 0 fetching again (its second load line) while device 1 waits
    // for its first request.
    EXPECT_EQ(a.Request("1.dat", "10.0.0.5").device, 0);
    EXPECT_EQ(a.Request("1.dat", "10.0.0.6").device, 1);
}

}  // namespace
}  // namespace orb::flash
