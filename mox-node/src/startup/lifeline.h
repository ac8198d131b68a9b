#pragma once
// Guards for work that an object hands to the event loop or to another thread, so that none of
// it runs against an object that has stopped or is gone.
//
// Lifeline, for what runs on the loop later (a completion, a coroutine that resumes after a
// co_await): work wrapped by guard(), or a coroutine that checks a Token after each co_await,
// does nothing once end() has run or the Lifeline is destroyed. The loop's thread only.
//
// Jobs, for work that runs on another thread and touches its owner: wait() returns once every
// job posted through post() has run. The owner calls it before it lets go of what the jobs
// use; the threads themselves run until NodeThreads joins them, after every component, and
// run their queue to the end (a job is never dropped unrun).

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

namespace mox::node {

class Lifeline {
 public:
  class Token {
   public:
    explicit operator bool() const { return !_alive.expired(); }

   private:
    friend class Lifeline;
    explicit Token(std::weak_ptr<const int> alive) : _alive(std::move(alive)) {}
    std::weak_ptr<const int> _alive;
  };

  Lifeline() = default;
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;
  ~Lifeline() { end(); }

  Token token() const { return Token(_alive); }
  bool alive() const { return _alive != nullptr; }

  // `work` wrapped so that it runs only while this lifeline lasts.
  template <typename F>
  auto guard(F work) const {
    return [token = token(), work = std::move(work)](auto&&... args) mutable {
      if (token) work(std::forward<decltype(args)>(args)...);
    };
  }

  // Later runs of guarded work, and tokens, find it ended. start() makes a new one.
  void end() { _alive.reset(); }
  void start() {
    if (!_alive) _alive = std::make_shared<const int>(0);
  }

 private:
  std::shared_ptr<const int> _alive = std::make_shared<const int>(0);
};

class Jobs {
 public:
  Jobs() = default;
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;
  ~Jobs() { wait(); }

  template <typename Executor, typename F>
  void post(const Executor& executor, F job) {
    {
      std::lock_guard lock(_mutex);
      ++_pending;
    }
    boost::asio::post(executor, [this, job = std::move(job)]() mutable {
      struct Done {
        Jobs& jobs;
        ~Done() {
          std::lock_guard lock(jobs._mutex);
          if (--jobs._pending == 0) jobs._idle.notify_all();
        }
      } done{*this};
      job();
    });
  }

  // Blocks until every job posted so far has run.
  void wait() {
    std::unique_lock lock(_mutex);
    _idle.wait(lock, [this] { return _pending == 0; });
  }

 private:
  std::mutex _mutex;
  std::condition_variable _idle;
  std::size_t _pending = 0;  // any thread, under _mutex
};

}  // namespace mox::node
