/*
 * Posts a JSON body over plain HTTP to the discovered nodes one after another until one accepts
 * it. The pool method serialises the body once, collects the addresses and calls the single-host
 * method for each. That method turns every failure it detects into an error map, so the loop can
 * treat a dead node and a refusing one alike. One node can take up to 6 s to be sent the request
 * plus 10 s to answer.
 */
#include "requests/http_side_channel.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUrl>

#include <stdexcept>
#include <vector>

#include <qcoro/qcorotimer.h>

#include "discovery/node_discovery.h"

namespace mox::sdk {

namespace {

Json networkError(const QString& detail) {
  return Json{{"success", false}, {"error", "NETWORK_ERROR"}, {"detail", detail.toStdString()}};
}

}  // namespace

QCoro::Task<Json> HttpSideChannel::postJson(QString host, QString path, QByteArray body) {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(host);
  url.setPort(NodeDiscovery::settings().nodeHttpPort);
  url.setPath(path);
  if (!url.isValid()) co_return networkError(QStringLiteral("invalid address: ") + host);

  // One client per address, dropped (and its connection with it) before the next one.
  QNetworkAccessManager client;
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  request.setRawHeader("Connection", "close");
  QPointer<QNetworkReply> reply = client.post(request, body);
  // One timer serves as both deadline and wake-up call: the coroutine awaits only this timer, and
  // the handlers restart it with 0 to end the wait early.
  QTimer limit;
  limit.setSingleShot(true);
  bool finished = false;
  bool oversized = false;
  // Sending the request replaces the connect deadline. If it is sent after 2 s, the answer must be
  // complete by second 12; arriving data does not extend that.
  QObject::connect(reply, &QNetworkReply::requestSent, &limit,
                   [&] { limit.start(kResponseTimeout); });
  QObject::connect(reply, &QNetworkReply::readyRead, &limit, [&] {
    // Nothing is read before the end, so this count is the whole body so far. Exactly 1,048,576
    // bytes still pass; one more ends the wait.
    if (reply->bytesAvailable() > kMaxBodyBytes) {
      oversized = true;
      limit.start(0);
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, &limit, [&] {
    finished = true;
    limit.start(0);
  });
  // The timer must be running before it is awaited, or there would be nothing to wait for.
  limit.start(kConnectTimeout);
  co_await limit;
  // The oversized flag is tested too, because a large body may also have finished by now.
  if (!finished || oversized) {
    reply->abort();
    delete reply.data();
    co_return networkError(oversized ? QStringLiteral("response too large")
                                     : QStringLiteral("timed out"));
  }
  // A status code means an HTTP answer arrived, so a 404 or 500 with a JSON object is returned
  // like a 200. Without one, the transport failed.
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) {
    const QString error = reply->errorString();
    delete reply.data();
    co_return networkError(error);
  }
  const QByteArray text = reply->readAll();
  delete reply.data();
  // The parser refuses malformed UTF-8, so a body that is not strict UTF-8 fails here too.
  auto doc = json::parse(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
  if (!doc) co_return networkError(QStringLiteral("answer is not JSON"));
  if (!doc->is_object()) co_return networkError(QStringLiteral("answer is not a JSON object"));
  co_return std::move(*doc);
}

QCoro::Task<std::optional<Json>> HttpSideChannel::httpPostJsonRelayPool(QString path, Json body) {
  const QByteArray bytes = QByteArray::fromStdString(json::compact(body));
  // Addresses are copied first, so the loop does not depend on the discovery list while it is
  // suspended.
  std::vector<QString> hosts;
  for (const auto& entry : NodeDiscovery::all()) {
    if (!entry.ip.isEmpty()) hosts.push_back(entry.ip);
  }
  std::optional<Json> current;
  for (const QString& host : hosts) {
    auto job = postJson(host, path, bytes);
    Json answer = co_await std::move(job);
    current = std::move(answer);
    // Only a boolean true stops the loop; 1 or "true" does not. If node one times out, node two
    // refuses and node three accepts, the third answer is returned. If three were to fail, the
    // last failure would be.
    auto success = current->find("success");
    if (success != current->end() && success->is_boolean() && success->get<bool>()) break;
  }
  co_return current;
}

}  // namespace mox::sdk
