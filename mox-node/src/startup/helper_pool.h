#pragma once
// A few helper threads for library calls that would stall the event loop (password hashing,
// key generation, UPnP discovery). The caller awaits the result and resumes on the loop, so
// everything the node owns is still touched by the loop thread only.

#include <cstddef>
#include <type_traits>

#include <boost/asio/thread_pool.hpp>

#include "startup/asio.h"

namespace mox::node {

class HelperPool {
 public:
  static constexpr std::size_t kDefaultThreads = 2;

  explicit HelperPool(std::size_t threads = kDefaultThreads) : _pool(threads) {}
  ~HelperPool() { join(); }
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  // Runs `work` on a helper thread; an exception it throws is rethrown to the awaiting
  // coroutine. The result type needs a default constructor.
  //
  // Make the awaitable in a statement of its own and await it in the next one
  // (`auto job = pool.run(f); auto r = co_await std::move(job);`): g++ 12 destroys a
  // temporary lambda that lives across a co_await twice.
  template <typename F>
  auto run(F work) -> asio::awaitable<std::invoke_result_t<F>> {
    // Not a coroutine itself: g++ 12 destroys a by-value lambda parameter of a coroutine
    // twice when the caller passes a temporary.
    return asio::co_spawn(_pool.get_executor(), _call(std::move(work)), asio::use_awaitable);
  }

  void join() {
    _pool.stop();
    _pool.join();
  }

 private:
  template <typename F>
  static asio::awaitable<std::invoke_result_t<F>> _call(F work) {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      work();
      co_return;
    } else {
      co_return work();
    }
  }

  asio::thread_pool _pool;
};

}  // namespace mox::node
