#pragma once
// The node pool page's logic: the nodes the connection knows (loaded when the page opens and on
// every refresh; a failed load keeps the error for the page and the previous list), which of them
// carries the session, and the citizen's own node: saved to `custom_node` so every later
// connection tries it first, then a reconnection whose outcome the page reports.
//
// Whether the session is on the citizen's node compares hosts, not texts: 10.0.0.1 is not on
// wss://10.0.0.12, and an IPv6 literal is compared without its brackets. A node's certificate is
// pinned on first use; replacing or clearing the own node forgets the old node's pin, so the
// citizen can re-pin a node whose certificate changed.

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "discovery/relay_entry.h"
#include "platform/lifeline.h"

namespace mox::screens {

struct RelayPoolServices {
  std::function<QCoro::Task<std::vector<sdk::RelayEntry>>()> relayPool;
  std::function<QCoro::Task<void>()> disconnect;
  std::function<QCoro::Task<bool>()> connect;
  std::function<QCoro::Task<bool>(QString url)> connectToNode;
  std::function<bool()> isConnected;
  std::function<QString()> currentUrl;
  std::function<QString()> currentRelayId;
  std::function<std::map<QString, qint64>()> pingTimes;
  std::function<QString(const QString& host, int port)> certificatePin;
  std::function<void(const QString& host, int port)> forgetCertificatePin;

  static RelayPoolServices real();
};

class RelayPoolLogic : public QObject {
  Q_OBJECT
 public:
  // The outcome of a reconnection to the citizen's own node.
  struct Outcome {
    bool onOwnNode = false;
    QString title;
    QString text;
  };

  explicit RelayPoolLogic(RelayPoolServices services = RelayPoolServices::real(),
                          QObject* parent = nullptr);

  const std::vector<sdk::RelayEntry>& relays() const { return _relays; }
  bool loading() const { return _loading; }
  const std::optional<QString>& error() const { return _error; }
  std::optional<qint64> lastUpdatedMs() const { return _lastUpdatedMs; }
  QCoro::Task<void> fetch();

  // ---- what a card shows
  bool isConnected() const { return _services.isConnected(); }
  // The session runs through this entry: same URL, same relay id, or same host.
  bool carriesSession(const sdk::RelayEntry& entry) const;
  std::optional<qint64> pingOf(const sdk::RelayEntry& entry) const;
  // The entry's certificate fingerprint (its own, else the one pinned on first use), when it
  // is a whole SHA-256 (64 hex characters); empty otherwise.
  QString fingerprintOf(const sdk::RelayEntry& entry) const;
  // "1a2b3c4d5e6f…a1b2c3d4e5f6".
  static QString fingerprintShort(const QString& fingerprint);

  // ---- the citizen's own node
  static QString customNode();
  // "Save & connect": an empty text clears.
  QCoro::Task<void> saveCustomNode(QString text);
  // "Clear": back to the public pool.
  QCoro::Task<void> clearCustomNode();
  bool reconnecting() const { return _reconnecting; }

 Q_SIGNALS:
  void changed();
  void notice(const QString& text);
  void outcome(const mox::screens::RelayPoolLogic::Outcome& outcome);

 private:
  // Disconnects, connects to `node` (or through the pool), reloads and, for a node, reports.
  QCoro::Task<void> _reconnectAfterCustomNodeChange(std::optional<QString> node, QString message);
  void _forgetPinOf(const QString& node);

  RelayPoolServices _services;
  std::vector<sdk::RelayEntry> _relays;
  bool _loading = true;
  std::optional<QString> _error;
  std::optional<qint64> _lastUpdatedMs;
  bool _reconnecting = false;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
