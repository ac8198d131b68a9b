#pragma once
// What nodes say to each other on the peer mesh (a TLS WebSocket on SYNC_PORT, one JSON object
// per text frame).
//
// 1. Handshake: unsigned frames, one of each per side, in this order.
//      PEER_HELLO  {type, node_id, public_key, challenge, network, version, mesh_port,
//                   citizen_port, ts, dialed}
//        node_id      64 lower-case hex: SHA-256 of the 32-byte Ed25519 public key
//        public_key   64 hex
//        challenge    64 hex, fresh random bytes the other side must sign
//        network      the network id (MOX_DHT_NETWORK); nodes of other networks part at once
//        version      the sender's software version
//        mesh_port    where the sender's own mesh listens (its address is the link's host
//                     with this port)
//        citizen_port where its citizen gateway listens
//        ts           the sender's clock, ms; a clock too far off ends the link (every later
//                     message would be refused as stale)
//        dialed       host:port the sender dialled to reach us; "" when it accepted the link
//        dial_back    (optional) true when the sender dialled only to show that we can be
//                     reached at `dialed` (REACH_DIALBACK): the link ends once verified
//        batches      (optional) true when the sender takes PEER_BATCH envelopes
//      PEER_PROOF  {type, signature}
//        Ed25519 by the sender's key over proofText(network, the receiver's challenge, sender
//        id, receiver id): it proves the key's holder is on this link now, and names both
//        ends so that the proof cannot be replayed on another link or reflected back.
//    A link is verified once the other side's PEER_PROOF checks out; before that only these
//    two frames are accepted. Between two nodes one link is kept: the one dialled by the node
//    with the lower id.
//
// 2. Everything after the handshake is a signed envelope:
//      {type, from, to, id, ts, [re,] body, sig}
//        from, to   node ids of the sender and the one receiver (a broadcast is one envelope
//                   per peer, so a message cannot be replayed to a third node)
//        id         32 hex, random: the receiver refuses an id it has seen
//        ts         the sender's clock, ms: refused when more than kMaxClockSkew off
//        re         the id of the message this one answers (replies only)
//        body       the type's fields (an object)
//        sig        Ed25519 by `from` over "mox-peer-msg-v1\n" + the compact JSON of the
//                   envelope without `sig`, keys in the order sent
//    PEER_BATCH {messages: [{type, id, ts, [re,] body}]}: several messages under the one
//      signature of its envelope, each then checked (id, age) and handled as if it had come
//      alone, in order, with the envelope's `from` and `to`. A busy link sends what piled up
//      while its last envelope was being signed as one: a signature each was most of the
//      cost of a cross-node transfer. Sent only to a peer whose PEER_HELLO said `batches`;
//      a batch inside a batch is refused.
//
// 3. The mesh's own message types (bodies):
//      POOL_SHARE          {nodes: [{node_id, address, last_seen, version}]}: the sender's pool
//                          (nodes met within a week). The receiver dials those it lacks at
//                          public IP addresses (private and loopback ones only when its
//                          settings allow); a node enters its pool only once it has verified
//                          it itself. Open to peers not yet authorised.
//      PRESENCE            {online: [citizen ids], offline: [citizen ids], full, greetings}:
//                          citizens who came online or left the sender's gateway. `full` (sent
//                          once per new link) says `online` lists everybody there, so everyone
//                          else the receiver placed at the sender has left. `greetings`:
//                          [{quendal_id, public_key, timestamp, signature}], the HELLO each
//                          citizen online signed for the sender; the receiver places at the
//                          sender only those whose greeting verifies under the key its ledger
//                          holds (a citizen enrolled nowhere: under `public_key`). `online`
//                          stays for older receivers.
//      CITIZEN_DELIVER     {quendal_id, frame, queue}: push `frame` (a citizen frame whose type
//                          the receiver lets peers deliver) to that citizen's connections
//                          there; when none, keep it in the offline queue if `queue`.
//      CITIZEN_DELIVER_RESULT {outcome}: the answer (re = the delivery's id): "delivered",
//                          "queued", "absent" or "refused".
//      MESSAGE_REACTION    {message_id, reactor_id, emoji, add}: a reaction to a direct
//                          message, applied by every node that carried the message.
//      REACH_DIALBACK      {address}: "dial me at this mesh address": the receiver opens a
//                          dial-back link there (only to the host the sender's link comes
//                          from) and answers REACH_DIALBACK_RESULT {reached} (re = its id).
//
// 4. Adding a message kind (an engine's own, e.g. replication):
//    - Name it in upper-case words with the engine's prefix (GOV_POLL, TX_REPLICATE) as an
//      `inline constexpr std::string_view` in the engine's header, and document its body there
//      in the style of section 3: the fields, who sends it to whom, and what the receiver does.
//    - The envelope stays as it is: put everything in `body` (a JSON object); never add
//      top-level fields, as the signature and the checks above cover the envelope as defined.
//    - Receive with PeerNetwork::registerHandler (or registerAsyncHandler) at wiring time in
//      index.cpp; `m.from` is a verified node, but a body naming a citizen is that node's word
//      only: check it against what the node may speak for (CitizenRelay::placedAt).
//    - Send with broadcast / sendTo; answer with reply(), and wait for an answer with request()
//      (it matches on `re`, not on the type). Make handlers idempotent by a natural key
//      (a tx_id, a record id): a message may arrive from several peers.
//    - Keep a body well under kMaxPeerMessageBytes; split bulk state into parts.
//    - A node ignores a type it does not know, so newer nodes can talk to older ones: a new
//      kind needs no version bump. Change a body only by adding fields that older receivers
//      may ignore; a change of meaning is a new type.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/json/json.h"

namespace mox::node::mesh {

// ---- message types
inline constexpr std::string_view kPeerHello = "PEER_HELLO";
inline constexpr std::string_view kPeerProof = "PEER_PROOF";
inline constexpr std::string_view kPoolShare = "POOL_SHARE";
inline constexpr std::string_view kPresence = "PRESENCE";
inline constexpr std::string_view kCitizenDeliver = "CITIZEN_DELIVER";
inline constexpr std::string_view kCitizenDeliverResult = "CITIZEN_DELIVER_RESULT";
inline constexpr std::string_view kMessageReaction = "MESSAGE_REACTION";
inline constexpr std::string_view kPeerBatch = "PEER_BATCH";

// ---- limits
// How far a sender's clock may be from ours; message ids are remembered twice as long, so a
// replay is caught for as long as its timestamp would still pass.
inline constexpr std::int64_t kMaxClockSkewMs = 60'000;
inline constexpr std::int64_t kSeenIdsLifetimeMs = 2 * kMaxClockSkewMs;
inline constexpr std::size_t kMaxPeerMessageBytes = 4 * 1024 * 1024;
// A PEER_BATCH's messages: at most this many, and their text well under the message cap.
inline constexpr std::size_t kMaxBatchMessages = 512;
inline constexpr std::size_t kMaxBatchBytes = 1024 * 1024;

// Close codes of the mesh's links.
enum class PeerClose : std::uint16_t {
  HandshakeTimeout = 4100,
  BadHello = 4101,
  BadProof = 4102,
  WrongNetwork = 4103,
  SelfConnection = 4104,
  DuplicateLink = 4105,
  ClockSkew = 4106,
  NotVerified = 4107,
  Silent = 4108,
  Full = 4109,  // at the cap on links, with no link still in its handshake to make room
};
std::string_view peerCloseReason(PeerClose code);

// ---- handshake
struct PeerHello {
  std::string nodeId;
  std::string publicKeyHex;
  std::string challenge;
  std::string network;
  std::string version;
  std::uint16_t meshPort = 0;
  std::uint16_t citizenPort = 0;
  std::int64_t ts = 0;
  std::string dialed;
  bool dialBack = false;
  bool batches = false;

  json::Json toJson() const;
  // Nullopt unless every field is there and well formed, and node_id is the key's hash.
  static std::optional<PeerHello> fromJson(const json::Json& frame);
};

std::string proofText(std::string_view network, std::string_view challenge,
                      std::string_view proverId, std::string_view verifierId);

// ---- envelopes
struct PeerMessage {
  std::string type;
  std::string from;
  std::string to;
  std::string id;
  std::int64_t ts = 0;
  std::string re;  // empty unless a reply
  json::Json body = json::Json::object();
};

// The envelope's JSON with its signature, made with `sign` (Ed25519 by the sender's key).
json::Json sealPeerMessage(const PeerMessage& message,
                           const std::function<crypto::Bytes(crypto::ByteView)>& sign);
// The message when the envelope is well formed (signature not checked). The body moves out of
// the envelope: a batch's is every message in it.
std::optional<PeerMessage> openPeerMessage(json::Json envelope);
// Whether `sig` is `publicKey`'s signature of the envelope as received.
bool peerSignatureValid(const json::Json& envelope, crypto::ByteView publicKey);

// The texts of the envelopes that carry `messages` (all from one node to one node), in order:
// one message as its own envelope; several as PEER_BATCH envelopes stamped `ts`, each with an
// id of its own and one signature.
std::vector<std::string> sealPeerMessages(
    const std::vector<PeerMessage>& messages,
    const std::function<crypto::Bytes(crypto::ByteView)>& sign, std::int64_t ts);
// The messages of a PEER_BATCH opened from its envelope: nullopt when one of them is not well
// formed or is itself a batch.
std::optional<std::vector<PeerMessage>> openPeerBatch(PeerMessage batch);

std::string newMessageId();
bool isNodeId(std::string_view text);

// ---- mesh addresses ("host:port"; the host part comes from hostOf in gateway/node_pool.h)
// "host:port" with IPv6 hosts in brackets.
std::string joinHostPort(std::string_view host, std::uint16_t port);
// The port of "host:port", nullopt when there is none or it is not one.
std::optional<std::uint16_t> portOf(std::string_view address);

}  // namespace mox::node::mesh
