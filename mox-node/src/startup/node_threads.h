#pragma once
// Every thread of the node, made and joined here and nowhere else.
//
// What runs where:
// - The event loop runs on the thread that calls run() (the process's main thread) and owns
//   all of the node's state: sessions, engines, the database connection, timers, start-up and
//   shutdown. Handlers and engines run there and only there, so they need no locks.
// - Network threads: the accepting of new connections, and the WebSocket servers' TLS,
//   WebSocket framing and JSON parsing. Each runs an io_context of its own (a lane, see
//   startup/network_lanes.h), and each connection stays on one lane. They hand every parsed
//   frame and connection event to the loop, in the connection's order, and take the loop's
//   outgoing frames the same way (gateway/ws_server).
// - Handshake threads: the costly step of full TLS handshakes of both WebSocket servers (the
//   certificate key's signature), so that a flood of new connections leaves the network
//   threads free for established ones.
// - Signature checkers: each transfer's envelope signature, checked from the moment the
//   transfer arrives; the batch that settles it waits for the answer on the loop
//   (ledger/transfer_engine). Likewise the signature of each citizen's HELLO, which the
//   connection's handling awaits (gateway/citizen_gateway). And the node's own signature on
//   each message to a peer, sent once it is made, in order (mesh/peer_mesh).
// - Helpers: library calls that would stall the loop (password hashing, key generation, UPnP
//   discovery); the awaiting coroutine resumes on the loop (HelperPool).
// - Log sync: the write-ahead log's fdatasync for group commit; reports back on the loop
//   (storage/wal_sync).
// - Checkpoint: copies the log into node.db on a database connection of its own
//   (storage/wal_sync).
// - Log writer: seals and writes the pages that the loop's commits add to the log, in order
//   (storage/encrypted_vfs, set up by storage/wal_sync).
// - Ledger mark: after each log sync, writes and syncs the ledger mark while the next log sync
//   runs; the sync reports on the loop once its mark is on disk (storage/wal_sync).
//
// Work handed to the loop or to a pool never outlives its target: each component guards or
// waits for its own (startup/lifeline.h) when it stops. Shutdown order: the loop stops,
// components stop in the reverse order of their start, every pool finishes its queue and is
// joined, and last the loop's own queue is dropped; components are made after this object and
// so are gone before it joins.

#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>

#include "startup/asio.h"
#include "startup/helper_pool.h"
#include "startup/network_lanes.h"

namespace mox::node {

class NodeThreads {
 public:
  struct Sizes {
    std::size_t network = defaultNetworkThreads();
    std::size_t handshakes = defaultHandshakeThreads();
    std::size_t signatureCheckers = defaultSignatureCheckers();
    std::size_t helpers = HelperPool::kDefaultThreads;
  };
  // One fewer than the machine's hardware threads, 1 to 4: the loop keeps one for itself.
  static std::size_t defaultSignatureCheckers();
  // The machine's hardware threads, 2 to 16: a resumed TLS handshake runs whole on its
  // connection's network thread, and when a town's apps come back together with their tickets
  // those threads are the node's whole capacity. With half the machine's, the other half sat idle
  // while the network threads were saturated.
  static std::size_t defaultNetworkThreads();
  // The machine's hardware threads, 2 to 16: a town's apps coming back after an outage all
  // need a fresh TLS handshake, and the certificate key's signature is the bulk of it.
  static std::size_t defaultHandshakeThreads();

  NodeThreads() : NodeThreads(Sizes{}) {}
  explicit NodeThreads(Sizes sizes);
  ~NodeThreads();
  NodeThreads(const NodeThreads&) = delete;
  NodeThreads& operator=(const NodeThreads&) = delete;

  asio::io_context& loop() { return _loop; }
  NetworkLanes network() { return _network.lanes(); }
  asio::any_io_executor handshakes() { return _handshakes.get_executor(); }
  asio::any_io_executor signatureCheckers() { return _signatureCheckers.get_executor(); }
  HelperPool& helpers() { return _helpers; }
  asio::any_io_executor logSync() { return _logSync.get_executor(); }
  asio::any_io_executor checkpoint() { return _checkpoint.get_executor(); }
  asio::any_io_executor logWriter() { return _logWriter.get_executor(); }
  asio::any_io_executor ledgerMark() { return _ledgerMark.get_executor(); }

  // Runs the event loop on the calling thread until loop().stop().
  void run() { _loop.run(); }
  // Lets the pools finish what is queued and joins their threads (the helpers' unstarted calls
  // are dropped). The destructor calls it.
  void join();

 private:
  // Destroyed in the reverse order. The loop's queue may still hold connections whose sockets
  // belong to the network threads, so the loop goes before the pools; a helper call that never
  // started holds a coroutine that counts as work of the loop, so the helpers go before it.
  // The network threads: one io_context each, run by its thread until join().
  class Lanes {
   public:
    explicit Lanes(std::size_t threads);
    ~Lanes() { join(); }
    NetworkLanes lanes() const { return _lanes; }
    void join();

   private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<std::unique_ptr<asio::io_context>> _contexts;
    std::vector<std::optional<Guard>> _guards;
    std::vector<std::thread> _threads;
    NetworkLanes _lanes;
  };

  Lanes _network;
  asio::thread_pool _handshakes;
  asio::thread_pool _signatureCheckers;
  asio::thread_pool _logSync{1};
  asio::thread_pool _checkpoint{1};
  asio::thread_pool _logWriter{1};
  asio::thread_pool _ledgerMark{1};
  asio::io_context _loop{1};
  HelperPool _helpers;
};

}  // namespace mox::node
