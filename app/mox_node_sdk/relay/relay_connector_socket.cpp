#include "relay/relay_connector_socket.h"

#include <QAbstractSocket>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include "common/crypto/crypto.h"

namespace mox::sdk {

namespace {

QString fingerprintOf(const QSslCertificate& certificate) {
  const QByteArray der = certificate.toDer();
  if (der.isEmpty()) return {};
  const auto* data = reinterpret_cast<const std::uint8_t*>(der.constData());
  return QString::fromStdString(
      crypto::sha256Hex(crypto::ByteView(data, static_cast<std::size_t>(der.size()))));
}

}  // namespace

std::shared_ptr<RelaySocket> RelaySocket::create(CertificateCheck check) {
  return std::shared_ptr<RelaySocket>(new RelaySocket(std::move(check)),
                                      [](RelaySocket* socket) { socket->deleteLater(); });
}

RelaySocket::RelaySocket(CertificateCheck check) : _check(std::move(check)) {
  QObject::connect(&_ws, &QWebSocket::connected, this, &RelaySocket::_onConnected);
  QObject::connect(&_ws, &QWebSocket::disconnected, this, &RelaySocket::_onDisconnected);
  QObject::connect(&_ws, &QWebSocket::sslErrors, this, &RelaySocket::_onSslErrors);
  QObject::connect(&_ws, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                   [this](QAbstractSocket::SocketError) {
                     if (_error.isEmpty()) _error = _ws.errorString();
                     if (!_open) _settle();
                   });
  QObject::connect(&_ws, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
    if (_onText) {
      _onText(text);
    } else {
      _held.push_back(text);
    }
  });
}

RelaySocket::~RelaySocket() {
  _onText = nullptr;
  _onEnd = nullptr;
  _ws.disconnect(this);
  _ws.abort();
}

QCoro::Task<bool> RelaySocket::open(QUrl url, std::chrono::milliseconds timeout) {
  _url = url;
  if (_check) {
    // No authority is trusted: every certificate reaches the check in _onSslErrors.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setCaCertificates({});
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    _ws.setSslConfiguration(config);
  }
  QPointer<RelaySocket> self(this);
  _ws.open(QNetworkRequest(url));
  const auto settled = co_await qCoro(this, &RelaySocket::settled, timeout);
  if (!self) co_return false;
  if (!settled.has_value()) {
    _error = QString::fromUtf8("timed out after %1 ms").arg(timeout.count());
    _ws.abort();
    co_return false;
  }
  const bool success = _open;
  if (!success && _error.isEmpty()) _error = QString::fromUtf8("connection closed while opening");
  co_return success;
}

bool RelaySocket::isOpen() const {
  return _open && !_ended;
}

void RelaySocket::attach(TextHandler onText, EndHandler onEnd) {
  _onText = std::move(onText);
  _onEnd = std::move(onEnd);
  QPointer<RelaySocket> self(this);
  while (self && !_held.isEmpty() && _onText) {
    const QString text = _held.takeFirst();
    _onText(text);
  }
  if (self && _ended) _deliverEnd();
}

bool RelaySocket::sendText(const QString& text) {
  if (!isOpen()) return false;
  const qint64 written = _ws.sendTextMessage(text);
  // Out to the network now rather than when the event loop next runs: the node counts frames
  // as they arrive, and frames the app spread over a second must not arrive as one bunch after
  // a busy moment held them back.
  _ws.flush();
  return written >= 0 && _ws.isValid();
}

void RelaySocket::close(int code) {
  if (_ended) return;
  _ws.close(static_cast<QWebSocketProtocol::CloseCode>(code));
}

QCoro::Task<void> RelaySocket::closeAndWait(int code, std::chrono::milliseconds limit) {
  if (_ended || (!_open && _ws.state() == QAbstractSocket::UnconnectedState)) co_return;
  QPointer<RelaySocket> self(this);
  close(code);
  if (self && !_ended) co_await qCoro(this, &RelaySocket::ended, limit);
  if (self && !_ended) _ws.abort();
}

void RelaySocket::abort() {
  _ws.abort();
}

void RelaySocket::_onConnected() {
  // Without Nagle's delay small frames leave at once instead of trickling.
  if (auto* tcp = _ws.findChild<QAbstractSocket*>()) {
    tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  }
  // A certificate that raised no error (a trusted chain) is still held to the pin rules.
  const QSslCertificate peer = _ws.sslConfiguration().peerCertificate();
  if (_check && (_fingerprint.isEmpty() || _certificateRefused)) {
    if (_certificateRefused || !_checkCertificate(peer)) {
      _ws.abort();
      _settle();
      return;
    }
  }
  _open = true;
  _settle();
}

void RelaySocket::_onDisconnected() {
  if (_ended) return;
  _ended = true;
  const int code = static_cast<int>(_ws.closeCode());
  if (_open && code != 0) _closeCode = code;
  if (!_open) {
    // Over TLS the socket reports a refused connection as ended first, with no error yet; the
    // error (and its text) follows at once, so the open settles after it.
    if (_error.isEmpty() && _ws.error() != QAbstractSocket::UnknownSocketError) {
      _error = _ws.errorString();
    }
    QMetaObject::invokeMethod(this, &RelaySocket::_settle, Qt::QueuedConnection);
  }
  Q_EMIT ended();
  _deliverEnd();
}

void RelaySocket::_settle() {
  if (_settled) return;
  _settled = true;
  Q_EMIT settled();
}

void RelaySocket::_deliverEnd() {
  if (_endDelivered || !_onEnd) return;
  _endDelivered = true;
  auto onEnd = _onEnd;
  onEnd(_closeCode);
}

void RelaySocket::_onSslErrors(const QList<QSslError>& errors) {
  if (!_check) return;  // the platform's validation decides
  QSslCertificate certificate;
  for (const auto& error : errors) {
    if (!error.certificate().isNull()) {
      certificate = error.certificate();
      break;
    }
  }
  if (certificate.isNull()) certificate = _ws.sslConfiguration().peerCertificate();
  if (_checkCertificate(certificate)) {
    _ws.ignoreSslErrors();
  }
}

bool RelaySocket::_checkCertificate(const QSslCertificate& certificate) {
  if (certificate.isNull()) {
    _certificateRefused = true;
    _error = QString::fromUtf8("no certificate presented");
    return false;
  }
  _fingerprint = fingerprintOf(certificate);
  QString why;
  if (!_check(certificate, &why)) {
    _certificateRefused = true;
    _error = why.isEmpty() ? QString::fromUtf8("certificate refused") : why;
    return false;
  }
  return true;
}

}  // namespace mox::sdk
