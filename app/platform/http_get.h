#pragma once
// One HTTP GET with a client of its own and hard limits, for documents the app fetches from
// nodes and mirrors: the connect limit runs until the request has gone out, the response limit
// from then until the body is complete. Either limit, a transport error or a body over
// `maxBytes` aborts the request and throws std::runtime_error.

#include <QByteArray>
#include <QUrl>

#include <chrono>

#include <qcoro/qcorotask.h>

namespace mox::platform {

struct HttpGetLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds response;
  qint64 maxBytes;
  bool followRedirects = true;  // false: a redirect is the answer (see `location`)
};

struct HttpGetResult {
  int status = 0;
  QByteArray body;
  QByteArray location;  // the Location header of an answer that was not followed
};

QCoro::Task<HttpGetResult> httpGet(QUrl url, HttpGetLimits limits);

}  // namespace mox::platform
