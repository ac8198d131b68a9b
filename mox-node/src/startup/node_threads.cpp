#include "startup/node_threads.h"

#include <algorithm>
#include <thread>

namespace mox::node {

std::size_t NodeThreads::defaultSignatureCheckers() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 5) - 1;
}

NodeThreads::NodeThreads(Sizes sizes)
    : _network(std::max<std::size_t>(sizes.network, 1)),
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
