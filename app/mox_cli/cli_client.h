#pragma once
// The command line's own node client: one TLS WebSocket to one node for one command, the
// signed handshake, a plain inbox of decoded replies and request/reply matching by reply name
// (and by the request's own key where the reply carries it).
//
// Certificates are pinned on first use: the SHA-256 of the node's certificate is kept per
// node address once a handshake has completed, and a later change is refused until the
// citizen names a fresh address with --node.

#include <QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {
class RelaySocket;
}

namespace mox::cli {

using json::Json;

// A connection that could not be made (refused, unreachable, bad URL, time-out, refused
// certificate).
struct ConnectError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The node's clock as one run of the command line learned it: a node that refuses a HELLO as
// stale teaches the offset, which every later connection of the run signs with.
class NodeClock {
 public:
  // Node clock minus local clock, ms.
  std::int64_t offsetMs() const { return _offsetMs; }
  // Local time plus that offset.
  std::int64_t nowMs() const;
  void learn(std::int64_t nodeNowMs);

 private:
  std::int64_t _offsetMs = 0;
};

// A reply must carry this value in this member when it carries the member at all.
struct ReplyKey {
  std::string member;
  std::string value;
};

class CliWS {
 public:
  static constexpr int kOpenSeconds = 10;
  static constexpr int kGreetingSeconds = 8;
  static constexpr int kPollMs = 50;
  static constexpr const char* kPinPreference = "cli_node_certificates";

  explicit CliWS(NodeClock& clock);
  ~CliWS();
  CliWS(const CliWS&) = delete;
  CliWS& operator=(const CliWS&) = delete;

  // Opens the socket and runs the handshake; nodeId() is "" when no HELLO_ACK came. Throws
  // ConnectError when the socket cannot be opened. A node that answers the HELLO with
  // HELLO_STALE_TIMESTAMP teaches the client its clock, and the handshake is tried once more.
  QCoro::Task<void> connect(QString url);
  void send(const Json& request);
  QCoro::Task<std::optional<Json>> waitFor(std::vector<std::string> accepted, int seconds,
                                           std::optional<ReplyKey> key = std::nullopt);
  QCoro::Task<std::optional<Json>> sendAndWait(Json request, std::vector<std::string> accepted,
                                               int seconds = 10,
                                               std::optional<ReplyKey> key = std::nullopt);
  QCoro::Task<void> close();

  const QString& nodeId() const { return _nodeId; }
  // Frames received and not taken by a wait, oldest first.
  const std::deque<Json>& inbox() const { return _inbox; }

  // The pinned fingerprint of a node address, "" when none.
  static QString pinnedFingerprint(const QString& url);

 private:
  QCoro::Task<bool> _open(QString url);
  // False when no greeting went out (no identity key, or it could not sign).
  // Signed for `nodeId`, the node that greeted.
  QCoro::Task<bool> _sendHello(std::string nodeId);
  void _dropSocket();

  NodeClock& _clock;
  std::unique_ptr<sdk::RelaySocket> _socket;
  std::deque<Json> _inbox;
  QString _nodeId;
  QString _url;
  bool _ended = false;
};

// The key of a frame for matching: its text `type`, else its text `op`, else "".
std::string frameKey(const Json& frame);
// The accepted names with the op codes they travel under.
std::vector<std::string> withCodes(const std::vector<std::string>& names);

// Adds the envelope (own ID, clock, signing counter, signature) to a request in place. The
// request keeps its full operation name in `type`, and the signature covers that name.
// Throws KeyManagerError when no identity key or ID is available (or the key is locked).
QCoro::Task<void> signInPlace(Json& request, const NodeClock& clock);

}  // namespace mox::cli
