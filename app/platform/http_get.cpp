/*
 * Fetches one URL by waiting on a single-shot timer that is both the current limit and the wake-up
 * call. The reply's signals either restart it for the next phase or set a flag and fire it at
 * once; the flags then tell a finished reply from an expired limit or an oversized body.
 */
#include "platform/http_get.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <stdexcept>

#include <qcoro/qcorotimer.h>

namespace mox::platform {

QCoro::Task<HttpGetResult> httpGet(QUrl url, HttpGetLimits limits) {
  QNetworkAccessManager client;
  QNetworkRequest request(url);
  request.setRawHeader("Connection", "close");
  if (!limits.followRedirects) {
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
  }
  QPointer<QNetworkReply> reply = client.get(request);
  QTimer limit;
  limit.setSingleShot(true);
  bool finished = false;
  bool oversized = false;
  QObject::connect(reply, &QNetworkReply::requestSent, &limit,
                   [&] { limit.start(limits.response); });
  QObject::connect(reply, &QNetworkReply::readyRead, &limit, [&] {
    // Nothing is read before the end, so bytesAvailable() counts the whole body received so far.
    if (reply->bytesAvailable() > limits.maxBytes) {
      oversized = true;
      limit.start(0);
    }
  });
  QObject::connect(reply, &QNetworkReply::finished, &limit, [&] {
    finished = true;
    limit.start(0);
  });
  limit.start(limits.connect);
  co_await limit;
  if (!finished || oversized) {
    // abort() emits finished and so sets that flag too; the message therefore depends on
    // `oversized` alone.
    reply->abort();
    delete reply.data();
    throw std::runtime_error(oversized ? "response too large" : "timed out");
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // Without a status no HTTP answer came; a 404 has one and is returned as a result.
  if (!status.isValid()) {
    const QString error = reply->errorString();
    delete reply.data();
    throw std::runtime_error(error.toStdString());
  }
  HttpGetResult result{status.toInt(), reply->readAll(), reply->rawHeader("Location")};
  delete reply.data();
  co_return result;
}

}  // namespace mox::platform
