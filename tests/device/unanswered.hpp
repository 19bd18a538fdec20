#pragma once
// A peer that takes a request and never answers it, for the reply time-out: while an Unanswered
// lives, its route holds each request it gets and the client's reply time-out is a second.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "fakes/fake_server.hpp"
#include "net/http_client.hpp"

namespace zarn::device::testing {

// When it goes, the held requests are answered with 503; after a minute at most, so that a client
// without a reply time-out fails its test instead of hanging it.
class Unanswered {
 public:
  Unanswered() { net::SetReplyTimeoutForTest(1); }
  ~Unanswered() {
    {
      std::lock_guard lock(state_->m);
      state_->over = true;
    }
    state_->cv.notify_all();
    net::SetReplyTimeoutForTest(0);
  }
  Unanswered(const Unanswered&) = delete;
  Unanswered& operator=(const Unanswered&) = delete;

  fakes::Route Route() const {
    return [state = state_](const fakes::RecordedRequest&) {
      std::unique_lock lock(state->m);
      state->cv.wait_for(lock, std::chrono::minutes(1), [&] { return state->over; });
      return fakes::Reply::Status(503);
    };
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool over = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zarn::device::testing
