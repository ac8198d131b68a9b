#pragma once
// Plain HTTP to the public port of the discovered nodes, for the few requests that a citizen
// makes before (or beside) the WebSocket: the body goes to each node in turn, fewest failures
// first, until one answers `success` true. Never throws; the worst result is the
// NETWORK_ERROR map of the last node tried.

#include <QByteArray>
#include <QString>

#include <chrono>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"

namespace mox::sdk {

using json::Json;

class HttpSideChannel {
 public:
  HttpSideChannel() = delete;

  static constexpr std::chrono::milliseconds kConnectTimeout{6'000};
  static constexpr std::chrono::milliseconds kResponseTimeout{10'000};
  // Answers of these routes are a few hundred bytes; anything far larger is not one.
  static constexpr qint64 kMaxBodyBytes = 1024 * 1024;

  // The first answer with `success` true, else the last answer or error map; nothing when no
  // discovered node has an address.
  static QCoro::Task<std::optional<Json>> httpPostJsonRelayPool(QString path, Json body);
  // One POST of `body` to http://host:<node HTTP port><path>; the decoded JSON object whatever
  // the status, or {success false, error "NETWORK_ERROR", detail}.
  static QCoro::Task<Json> postJson(QString host, QString path, QByteArray body);
};

}  // namespace mox::sdk
