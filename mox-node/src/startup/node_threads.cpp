#include "startup/node_threads.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace mox::node {

std::size_t NodeThreads::defaultSignatureCheckers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 5) - 1;
}

std::size_t NodeThreads::defaultNetworkThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
}

namespace {

// The allocator gives each thread that allocates an arena of its own, up to eight per core,
// and memory freed into an arena stays there: with a dozen threads handing connections' buffers
// to each other, that is memory held for nothing. A few arenas are enough for these threads.
constexpr int kAllocatorArenas = 4;

// Set before the first pool starts its threads (their arenas are made as they first allocate).
std::size_t boundingArenas(std::size_t threads) {
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
  return threads;
}

}  // namespace

NodeThreads::NodeThreads(Sizes sizes)
    : _network(boundingArenas(std::max<std::size_t>(sizes.network, 1))),
      _signatureCheckers(std::max<std::size_t>(sizes.signatureCheckers, 1)),
      _helpers(std::max<std::size_t>(sizes.helpers, 1)) {}

NodeThreads::~NodeThreads() {
  join();
}

void NodeThreads::join() {
  // Connections end on the network threads once their sockets are closed; what they report
  // afterwards waits in the loop's queue, which is dropped with the loop.
  _network.join();
  _signatureCheckers.join();
  _helpers.join();
  _logSync.join();
  _checkpoint.join();
}

}  // namespace mox::node
