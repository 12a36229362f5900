// A monitor thread that cannot be created: Open raises the reason, the port
// is left closed and its lock free, and a later Open works.
#include "platform/tests/ThreadMakers.h"
#include "serial/Comm.h"
#include "serial/tests/FakeSerialApi.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace orb;

namespace {

TEST(CommStartFailure, open_raises_the_reason_and_leaves_the_port_closed_and_unlocked)
{
    ui::BindToCurrentThread();
    FakeSerialApi fake;
    TComm port(nullptr, fake);
    port.SetDeviceName("COM3");
    {
        test::FailingThreadMaker failing;
        try {
            port.Open();
            ADD_FAILURE() << "Open did not raise";
        } catch (const EThread& e) {
            EXPECT_EQ(e.Message(), test::FailingThreadMaker::kMessage);
        }
    }
    EXPECT_FALSE(port.Enabled());
    EXPECT_EQ(fake.Count("CloseHandle(port)"), 1);
    EXPECT_EQ(fake.Count("WaitCommEvent"), 0);
    auto locked = std::async(std::launch::async, [&] {
        port.Lock();
        port.Unlock();
    });
    ASSERT_EQ(locked.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the port lock is held";
    EXPECT_EQ(port.Write("x", 1), -1);

    port.Open();
    EXPECT_TRUE(port.Enabled());
    for (int i = 0; i < 1000 && !fake.WaitPending(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(fake.WaitPending());
    port.Close();
}

}  // namespace
