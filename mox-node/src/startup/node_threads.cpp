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

std::size_t NodeThreads::defaultHandshakeThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
}

namespace {

// The allocator gives each thread that allocates an arena of its own, up to eight per core,
// and memory freed into an arena stays there: with a dozen threads handing connections' buffers
// to each other, that is memory held for nothing. A few arenas are enough for these threads.
constexpr int kAllocatorArenas = 4;

// Freed memory at the top of an arena goes back to the system only when this much gathers
// there. Below it, every free at the top would give pages back and the next allocation take
// them again: each time a flush of every core's address cache, which under a wave of
// handshakes cost more than the handshakes. The gateway gives idle memory back every few
// seconds instead (malloc_trim).
constexpr int kTrimThreshold = 64 * 1024 * 1024;

// Set before the first pool starts its threads (their arenas are made as they first allocate).
std::size_t boundingArenas(std::size_t threads) {
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
  return threads;
}

}  // namespace

NodeThreads::NodeThreads(Sizes sizes)
    : _network(boundingArenas(std::max<std::size_t>(sizes.network, 1))),
      _handshakes(std::max<std::size_t>(sizes.handshakes, 1)),
      _signatureCheckers(std::max<std::size_t>(sizes.signatureCheckers, 1)),
      _helpers(std::max<std::size_t>(sizes.helpers, 1)) {}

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
}

}  // namespace mox::node
