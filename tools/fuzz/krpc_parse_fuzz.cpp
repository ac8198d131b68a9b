// Any datagram: the KRPC reader must answer or refuse without crashing, and what it keeps must
// be well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/dht/mainline_dht_krpc.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto message = mox::dht::krpc::parse(input);
  if (message) {
    if (message->token && (!message->id || message->id->size() != mox::dht::krpc::kIdSize)) {
      std::abort();
    }
    for (const auto& node : message->nodes) {
      if (node.id.size() != mox::dht::krpc::kIdSize || node.port == 0) std::abort();
    }
  }
  mox::dht::krpc::parseCompactNodes(input);
  mox::dht::krpc::parseCompactPeer(input);
  return 0;
}
