// Any datagram: the KRPC reader, and the node's answer to queries, must answer or refuse without
// crashing, and what they keep or send must be well formed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/bencode/bencode.h"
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
    // The node's answer to a query is itself a well-formed message with the query's id.
    if (auto answer = mox::dht::krpc::answerQuery(*message, std::string(20, 'n'))) {
      auto decoded = mox::dht::krpc::parse(*answer);
      if (!decoded || decoded->tid != message->tid) std::abort();
    }
  }
  mox::dht::krpc::parseCompactNodes(input);
  mox::dht::krpc::parseCompactPeer(input);
  return 0;
}
