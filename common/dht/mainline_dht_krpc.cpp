/*
 * Translates between Mainline DHT datagrams and plain structures. Outgoing queries are built as
 * bencoded dictionaries; incoming datagrams go through parse, whose Message either carries a
 * response's peers, nodes and token or can be passed to answerQuery for a reply. Addresses and
 * ports are big-endian on the wire and held as host integers. The functions keep no state, so
 * matching replies to queries by transaction id is left to the caller.
 */
#include "common/dht/mainline_dht_krpc.h"

#include <algorithm>

#include "common/bencode/bencode.h"

namespace mox::dht::krpc {

namespace {

// The caller must ensure four bytes from `at`. Each char goes through uint8_t first, since a
// signed char of 0x80 or more would otherwise extend its sign into the higher bytes.
std::uint32_t readU32(std::string_view b, std::size_t at) {
  return (std::uint32_t{static_cast<std::uint8_t>(b[at])} << 24) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 1])} << 16) |
         (std::uint32_t{static_cast<std::uint8_t>(b[at + 2])} << 8) |
         std::uint32_t{static_cast<std::uint8_t>(b[at + 3])};
}

std::uint16_t readU16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) |
                                    static_cast<std::uint8_t>(b[at + 1]));
}

// Gives null both for a missing key and for a value that is not a byte string, so callers need one
// check. The pointer refers into `dict` and is valid only as long as it.
const std::string* bytesAt(const bencode::Value& dict, std::string_view key) {
  const bencode::Value* v = dict.find(key);
  return v == nullptr ? nullptr : v->bytes();
}

}  // namespace

std::string endpointText(std::uint32_t ipv4, std::uint16_t port) {
  return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xff) + "." +
         std::to_string((ipv4 >> 8) & 0xff) + "." + std::to_string(ipv4 & 0xff) + ":" +
         std::to_string(port);
}

std::string Contact::key() const {
  return endpointText(ipv4, port);
}

// Two raw bytes, high byte first: 258 becomes 0x01 0x02. The braces pick the character-list
// constructor, so a zero byte is kept.
std::string transactionId(std::uint16_t counter) {
  return {static_cast<char>(counter >> 8), static_cast<char>(counter & 0xff)};
}

std::string encodeGetPeers(std::string_view tid, std::string_view nodeId,
                           std::string_view infoHash) {
  bencode::Dict args{{"id", bencode::Value(std::string(nodeId))},
                     {"info_hash", bencode::Value(std::string(infoHash))}};
  return bencode::encode(bencode::Dict{{"t", bencode::Value(std::string(tid))},
                                       {"y", bencode::Value("q")},
                                       {"q", bencode::Value("get_peers")},
                                       {"a", bencode::Value(std::move(args))}});
}

std::string encodeAnnouncePeer(std::string_view tid, std::string_view nodeId,
                               std::string_view infoHash, int port, std::string_view token) {
  // An implied_port of 0 tells the receiver to use the `port` argument rather than the datagram's
  // source port.
  bencode::Dict args{{"id", bencode::Value(std::string(nodeId))},
                     {"info_hash", bencode::Value(std::string(infoHash))},
                     {"port", bencode::Value(port)},
                     {"token", bencode::Value(std::string(token))},
                     {"implied_port", bencode::Value(0)}};
  return bencode::encode(bencode::Dict{{"t", bencode::Value(std::string(tid))},
                                       {"y", bencode::Value("q")},
                                       {"q", bencode::Value("announce_peer")},
                                       {"a", bencode::Value(std::move(args))}});
}

// Four address bytes, then two port bytes; a wrong size or port 0, which cannot be contacted,
// gives nullopt.
std::optional<std::string> parseCompactPeer(std::string_view bytes) {
  if (bytes.size() != kCompactPeerSize) return std::nullopt;
  std::uint16_t port = readU16(bytes, 4);
  if (port == 0) return std::nullopt;
  return endpointText(readU32(bytes, 0), port);
}

std::vector<Contact> parseCompactNodes(std::string_view bytes) {
  std::vector<Contact> contacts;
  // Each record holds the id, the address at offset 20 and the port at offset 24. An incomplete
  // record at the end is ignored, and one with port 0 is skipped without losing those after it.
  for (std::size_t at = 0; at + kCompactNodeSize <= bytes.size(); at += kCompactNodeSize) {
    std::uint16_t port = readU16(bytes, at + 24);
    if (port == 0) continue;
    contacts.push_back({std::string(bytes.substr(at, kIdSize)), readU32(bytes, at + 20), port});
  }
  return contacts;
}

// Returns nullopt if the datagram is not a bencoded dictionary or a response lacks its "r"
// dictionary. Smaller defects only leave the matching field unset.
std::optional<Message> parse(std::string_view datagram) {
  auto root = bencode::decode(datagram);
  if (!root || !root->isDict()) return std::nullopt;
  Message message;
  if (const std::string* t = bytesAt(*root, "t")) message.tid = *t;
  const std::string* y = bytesAt(*root, "y");
  if (y != nullptr && *y == "q") {
    message.kind = Message::Kind::Query;
    if (const std::string* q = bytesAt(*root, "q")) message.query = *q;
    return message;
  }
  // Any other message type keeps the default kind, but its transaction id is already filled in.
  if (y == nullptr || *y != "r") return message;
  const bencode::Value* r = root->find("r");
  if (r == nullptr || !r->isDict()) return std::nullopt;
  message.kind = Message::Kind::Response;

  if (const bencode::Value* values = r->find("values"); values != nullptr && values->isList()) {
    for (const bencode::Value& element : *values->list()) {
      if (const std::string* b = element.bytes()) {
        if (auto peer = parseCompactPeer(*b)) message.peers.push_back(std::move(*peer));
      }
    }
  }
  const std::string* id = bytesAt(*r, "id");
  // The token is read only beside an id of the right size, because a token is of use only with the
  // node it came from.
  if (id != nullptr && id->size() == kIdSize) {
    message.id = *id;
    if (const std::string* token = bytesAt(*r, "token")) message.token = *token;
  }
  if (const std::string* nodes = bytesAt(*r, "nodes")) message.nodes = parseCompactNodes(*nodes);
  return message;
}

// Answers ping with the own id and get or put with an error; other queries get no reply. An empty
// transaction id is refused, as the sender could not match the answer.
std::optional<std::string> answerQuery(const Message& query, std::string_view ownId) {
  if (query.kind != Message::Kind::Query || query.tid.empty()) return std::nullopt;
  if (query.query == "ping") {
    return bencode::encode(
        bencode::Dict{{"t", bencode::Value(query.tid)},
                      {"y", bencode::Value("r")},
                      {"r", bencode::Dict{{"id", bencode::Value(std::string(ownId))}}}});
  }
  if (query.query == "get" || query.query == "put") {
    return bencode::encode(bencode::Dict{
        {"t", bencode::Value(query.tid)},
        {"y", bencode::Value("e")},
        {"e", bencode::List{bencode::Value(203), bencode::Value("storage not offered")}}});
  }
  return std::nullopt;
}

// Compares XOR distances from the first byte on, where the first difference decides. For target
// 0x0F, 0x0E is at distance 0x01 and 0x1F at 0x10, so 0x0E is closer. Equal distances give false,
// as a sort's strict ordering requires.
bool closer(std::string_view a, std::string_view b, std::string_view target) {
  std::size_t n = std::min({a.size(), b.size(), target.size()});
  for (std::size_t i = 0; i < n; ++i) {
    auto da = static_cast<std::uint8_t>(a[i] ^ target[i]);
    auto db = static_cast<std::uint8_t>(b[i] ^ target[i]);
    if (da != db) return da < db;
  }
  return false;
}

}  // namespace mox::dht::krpc
