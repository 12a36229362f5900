// While one of these lives, every TThread::Start fails as the system does
// when it cannot create another thread.
#pragma once

#include "platform/Thread.h"

#include <cerrno>
#include <system_error>

namespace orb::test {

class FailingThreadMaker {
public:
    FailingThreadMaker()
        : previous_(SetThreadMaker([](std::function<void()>) -> std::thread {
              throw std::system_error(EAGAIN, std::generic_category());
          }))
    {
    }
    ~FailingThreadMaker() { SetThreadMaker(std::move(previous_)); }
    FailingThreadMaker(const FailingThreadMaker&) = delete;
    FailingThreadMaker& operator=(const FailingThreadMaker&) = delete;

    // The box text a failed start gives.
    static constexpr const char* kMessage = "Thread creation error: Resource temporarily unavailable";

private:
    TThreadMaker previous_;
};

}  // namespace orb::test
