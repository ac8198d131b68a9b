#pragma once
// One TLS WebSocket to a node. Opens with a certificate check of our own (nodes use
// self-signed certificates, so no authority is trusted), holds the text frames that arrive
// before anyone listens, and reports the end of the stream once.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWebSocket>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

class QSslCertificate;

namespace mox::sdk {

class RelaySocket : public QObject {
  Q_OBJECT
 public:
  // Decides whether a presented certificate may be used; fills `why` when it may not.
  using CertificateCheck = std::function<bool(const QSslCertificate&, QString* why)>;
  using TextHandler = std::function<void(const QString&)>;
  // The close code when the node sent one.
  using EndHandler = std::function<void(std::optional<int> closeCode)>;

  // `check` absent: the platform's own certificate validation. The socket is deleted from the
  // event loop, never from inside one of its own signals (a loss handler may drop the last
  // reference while the socket is still reporting).
  static std::shared_ptr<RelaySocket> create(CertificateCheck check = {});
  explicit RelaySocket(CertificateCheck check = {});
  ~RelaySocket() override;

  // Opens the connection; false (with errorString()) on failure, refusal or time-out.
  QCoro::Task<bool> open(QUrl url, std::chrono::milliseconds timeout);
  bool isOpen() const;
  // Starts delivering frames (first the held ones) and the end of the stream.
  void attach(TextHandler onText, EndHandler onEnd);
  // Writes one text frame; false when the socket is not open.
  bool sendText(const QString& text);
  void close(int code = 1000);
  // Closes with `code` and waits (at most `limit`) until the stream has ended.
  QCoro::Task<void> closeAndWait(int code, std::chrono::milliseconds limit);
  // Drops the connection without a close handshake.
  void abort();

  QString errorString() const { return _error; }
  // Lower-case hex SHA-256 of the DER of the certificate the node presented.
  QString fingerprint() const { return _fingerprint; }
  QString host() const { return _url.host(); }
  int port() const { return _url.port(443); }

 Q_SIGNALS:
  // Opening came to an end: open, failed or refused.
  void settled();
  void ended();

 private:
  void _onConnected();
  void _onDisconnected();
  void _onSslErrors(const QList<QSslError>& errors);
  bool _checkCertificate(const QSslCertificate& certificate);
  void _deliverEnd();
  void _settle();

  QWebSocket _ws;
  QUrl _url;
  CertificateCheck _check;
  QString _error;
  QString _fingerprint;
  bool _certificateRefused = false;
  bool _open = false;
  bool _settled = false;
  bool _ended = false;
  bool _endDelivered = false;
  std::optional<int> _closeCode;
  QStringList _held;
  TextHandler _onText;
  EndHandler _onEnd;
};

}  // namespace mox::sdk
