#pragma once
// A known node as the app keeps it (the connection's candidates, the relay lists, the node
// pool screen), and the two-word nickname every app derives alike from a relay id.

#include <QString>

#include "common/json/json.h"

namespace mox::sdk {

struct RelayEntry {
  QString relayId = QStringLiteral("unknown");
  QString ip;
  int port = 443;
  QString fingerprint;
  QString name;
  QString nickname;
  qint64 addedAt = 0;
  QString targetNodeId;

  // Missing keys take their defaults; `added_at` defaults to the present local time.
  static RelayEntry fromJson(const json::Json& json);
  // Everything but the target node id, which only lives for one connection.
  json::Json toJson() const;
  QString wsUrl() const;
  // The word-pair nickname of the relay id; without an id, the nickname, else a name that is
  // not just the address, else "Relay Node".
  QString displayName() const;
};

// "Silent-Falcon" and the like: a node's nickname, the same in every app; "MOX Relay" for an
// empty id.
QString relayNickname(const QString& relayId);

}  // namespace mox::sdk
