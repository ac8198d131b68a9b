#include "startup/node_threads.h"

#include "startup/allocator.h"

#include <algorithm>
#include <thread>

namespace mox::node {

std::size_t NodeThreads::defaultSignatureCheckers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 5) - 1;
}

std::size_t NodeThreads::defaultNetworkThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
}

std::size_t NodeThreads::defaultHandshakeThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
}

namespace {

// Set before the first pool starts its threads (their arenas are made as they first allocate).
std::size_t boundingAllocator(std::size_t threads) {
  allocator::bound();
  return threads;
}

}  // namespace

NodeThreads::NodeThreads(Sizes sizes)
    : _network(boundingAllocator(std::max<std::size_t>(sizes.network, 1))),
      _handshakes(std::max<std::size_t>(sizes.handshakes, 1)),
      _signatureCheckers(std::max<std::size_t>(sizes.signatureCheckers, 1)),
      _helpers(std::max<std::size_t>(sizes.helpers, 1)) {}

NodeThreads::Lanes::Lanes(std::size_t threads) {
  std::vector<asio::any_io_executor> executors;
  for (std::size_t i = 0; i < threads; ++i) {
    // One thread each: handlers posted from the lane's own thread skip the queue's lock.
    _contexts.push_back(std::make_unique<asio::io_context>(1));
    _guards.emplace_back(asio::make_work_guard(*_contexts.back()));
    executors.push_back(_contexts.back()->get_executor());
  }
  _lanes = NetworkLanes::ownThreads(std::move(executors));
  for (auto& context : _contexts) {
    _threads.emplace_back([&io = *context] { io.run(); });
  }
}

void NodeThreads::Lanes::join() {
  // Like a pool's join: each lane finishes what it holds (open sockets' operations end as
  // their connections close) and its thread ends.
  for (auto& guard : _guards) guard.reset();
  for (auto& thread : _threads) {
    if (thread.joinable()) thread.join();
  }
}

NodeThreads::~NodeThreads() {
  join();
}

void NodeThreads::join() {
  // Connections end on the network threads once their sockets are closed; what they report
  // afterwards waits in the loop's queue, which is dropped with the loop.
  _network.join();
  _handshakes.join();
  _signatureCheckers.join();
  _helpers.join();
  _logSync.join();
  _checkpoint.join();
  _logWriter.join();
  _ledgerMark.join();
}

}  // namespace mox::node
