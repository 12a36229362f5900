// Thread makers for tests (SetThreadMaker): one that fails, one that tells
// when a thread has ended.
#pragma once

#include "platform/Thread.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <system_error>

namespace orb::test {

// While one of these lives, every TThread::Start fails as the system does
// when it cannot create another thread.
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

// Watches the first thread started while it lives: Ended() holds once that
// thread's body has returned (a self-releasing thread has deleted itself by
// then), so a test waits for a worker nobody can hold.
class FirstThreadEnd {
public:
    FirstThreadEnd()
        : state_(std::make_shared<State>()),
          previous_(SetThreadMaker([state = state_](std::function<void()> body) {
              const bool first = !state->taken.exchange(true);
              return std::thread([state, first, body = std::move(body)] {
                  body();
                  if (first) {
                      state->ended = true;
                      ui::Notify();
                  }
              });
          }))
    {
    }
    ~FirstThreadEnd() { SetThreadMaker(std::move(previous_)); }
    FirstThreadEnd(const FirstThreadEnd&) = delete;
    FirstThreadEnd& operator=(const FirstThreadEnd&) = delete;

    bool Started() const { return state_->taken; }
    bool Ended() const { return state_->ended; }

private:
    struct State {
        std::atomic<bool> taken{false};
        std::atomic<bool> ended{false};
    };
    std::shared_ptr<State> state_;
    TThreadMaker previous_;
};

}  // namespace orb::test
