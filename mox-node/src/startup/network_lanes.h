#pragma once
// Where a server handles its connections' bytes. Each connection stays on one executor for its
// whole life; what that executor is comes in two forms:
// - lanes, each an io_context run by one thread of its own (NodeThreads' network threads): a
//   connection is placed on the next lane in turn and needs no strand. Its socket waits in
//   its lane's own epoll set, and what the connection posts to itself stays on that thread:
//   no lock, no wake-up of another thread. A shared pool woke a sleeping thread for most
//   steps of every connection, which on this kind of machine cost more than the TLS work.
// - one executor that may run on several threads (a thread pool, or the event loop itself):
//   each connection gets a strand of it.

#include <atomic>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/executor.hpp>
#include <boost/asio/strand.hpp>

#include "startup/asio.h"

namespace mox::node {

class NetworkLanes {
 public:
  NetworkLanes() = default;
  // One executor, possibly run by several threads: connections get strands of it.
  template <typename Executor,
            typename = std::enable_if_t<asio::execution::is_executor<Executor>::value>>
  NetworkLanes(Executor shared)  // NOLINT: implicit, where an executor was taken before
      : _strands(true) {
    asio::any_io_executor any(std::move(shared));
    if (any) _executors.push_back(std::move(any));
  }
  // Executors that each run on one thread of their own.
  static NetworkLanes ownThreads(std::vector<asio::any_io_executor> lanes) {
    NetworkLanes made;
    made._executors = std::move(lanes);
    made._strands = false;
    return made;
  }

  bool empty() const { return _executors.empty(); }
  explicit operator bool() const { return !empty(); }
  std::size_t size() const { return _executors.size(); }

  // The executor for a new connection: the next lane in turn, or a new strand. Any thread.
  asio::any_io_executor next() const {
    const auto& first = _executors.front();
    if (_strands) return asio::make_strand(first);
    const std::size_t at = _turn->fetch_add(1, std::memory_order_relaxed) % _executors.size();
    return _executors[at];
  }
  // Each lane, when every one runs on a thread of its own (a server accepts on each, and what
  // a lane accepts stays there); empty when connections get strands of one executor.
  const std::vector<asio::any_io_executor>& lanes() const {
    static const std::vector<asio::any_io_executor> none;
    return _strands ? none : _executors;
  }
  // An executor for work that is no connection's (housekeeping, a server's accepting when
  // there are no lanes).
  asio::any_io_executor any() const {
    if (_strands) return asio::make_strand(_executors.front());
    return _executors.front();
  }

 private:
  std::vector<asio::any_io_executor> _executors;
  bool _strands = true;
  // Shared by copies: a server and the one who gave it the lanes spread over them together.
  std::shared_ptr<std::atomic<std::size_t>> _turn = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace mox::node
