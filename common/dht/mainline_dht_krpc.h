#pragma once
// The KRPC messages of the Mainline DHT that the discovery client writes and reads: get_peers
// and announce_peer queries, and what a response carries (peers, a token, the responder's id,
// further nodes). Plain C++ over the bencode codec, with no sockets and no Qt, so the parser
// can be fuzzed on its own. Every reader refuses what it cannot use instead of guessing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mox::dht::krpc {

inline constexpr std::size_t kIdSize = 20;
inline constexpr std::size_t kCompactPeerSize = 6;
inline constexpr std::size_t kCompactNodeSize = 26;

// A DHT node met during a run.
struct Contact {
  std::string id;          // 20 bytes
  std::uint32_t ipv4 = 0;  // host order
  std::uint16_t port = 0;
  // "a.b.c.d:port"
  std::string key() const;
};

std::string endpointText(std::uint32_t ipv4, std::uint16_t port);

// Two bytes, high byte first.
std::string transactionId(std::uint16_t counter);

std::string encodeGetPeers(std::string_view tid, std::string_view nodeId,
                           std::string_view infoHash);
std::string encodeAnnouncePeer(std::string_view tid, std::string_view nodeId,
                               std::string_view infoHash, int port, std::string_view token);

// "a.b.c.d:port" for a 6-byte compact peer with a non-zero port; nothing otherwise.
std::optional<std::string> parseCompactPeer(std::string_view bytes);
// Whole 26-byte records with a non-zero port; a trailing partial record is ignored.
std::vector<Contact> parseCompactNodes(std::string_view bytes);

// One datagram as the client reads it.
struct Message {
  enum class Kind { Query, Response, Other };
  Kind kind = Kind::Other;
  std::string tid;                   // the `t` bytes, empty when absent
  std::string query;                 // a query's method name (`q`), empty when absent
  std::vector<std::string> peers;    // valid compact peers of `values`, in order
  std::optional<std::string> token;  // only with a 20-byte `id`
  std::optional<std::string> id;     // the responder's id when exactly 20 bytes
  std::vector<Contact> nodes;        // compact nodes of `nodes`
};

// Nothing for bytes that are not a bencoded dictionary, and for a response whose `r` is not a
// dictionary; errors and unknown kinds come back as Kind::Other.
std::optional<Message> parse(std::string_view datagram);

// The answer a node that stores nothing for others gives to a query: `ping` gets its id,
// BEP 44 `get` and `put` get error 203 "storage not offered"; nothing for every other query,
// for a query without a transaction id, and for anything that is no query.
std::optional<std::string> answerQuery(const Message& query, std::string_view ownId);

// True when `a` is strictly closer to `target` than `b` by XOR distance (20-byte ids).
bool closer(std::string_view a, std::string_view b, std::string_view target);

}  // namespace mox::dht::krpc
