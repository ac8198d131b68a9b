#pragma once
// One group channel without its drawing: the node's recent history of the group (oldest first),
// what the node pushes for the group while the page is open, sending text with its
// acknowledgement, adding a member and leaving. Nothing of the group is kept on the device.
//
// A sent message shows a clock until the node acknowledges it, a tick once it has, and the
// error mark when the node refused it or never answered: a message that reached nobody never
// looks delivered.

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "messaging/hub_net.h"
#include "platform/lifeline.h"

namespace mox::screens {

class GroupChannelLogic : public QObject {
  Q_OBJECT
 public:
  static inline const QString kLoadError = QStringLiteral("Could not load messages");

  GroupChannelLogic(QString ownId, QString groupId, QString groupName, qint64 memberCount,
                    HubNet net = HubNet::relay(), QObject* parent = nullptr);
  ~GroupChannelLogic() override;

  // Listens to the group's pushed messages and loads the history. Once.
  void start();

  QString ownId() const { return _ownId; }
  QString groupId() const { return _groupId; }
  QString groupName() const { return _groupName; }
  qint64 memberCount() const { return _memberCount; }
  bool loading() const { return _loading; }
  QString loadError() const { return _loadError; }
  bool sending() const { return _sending; }
  const std::vector<json::Json>& messages() const { return _messages; }

  bool isOwnMessage(const json::Json& message) const;
  // "MOX-…1A2B": at most 8 characters shown whole.
  static QString shortenId(const QString& id);
  // A sender as the other lists name a citizen: the palm name this device knows, else the
  // short ID.
  QString senderName(const QString& id) const;
  // Local "HH:mm" of a message's `ts`; "" without one.
  static QString formatTime(const json::Json& message);
  // "GM-", the time in ms, "-", the four characters after "MOX-" of the own ID, "-" and four
  // random hex digits.
  static QString newMessageId(qint64 nowMs, const QString& ownId);

  QCoro::Task<void> loadHistory();
  // Sends the trimmed text, unless it is empty or a send runs; `sendStarted` tells the page to
  // empty its field.
  QCoro::Task<void> send(QString text);
  // A pushed group message (public for tests).
  void onPushed(const json::Json& frame);
  // Nothing when added, else the reason ("NOT_ADMIN", "no answer from the node").
  QCoro::Task<std::optional<QString>> addMember(QString typed);
  QCoro::Task<void> leave();

 Q_SIGNALS:
  void changed();
  // The list was replaced (history) or grew (a push, a send): scroll to its end.
  void messagesReset();
  void messageAppended(int index);
  void messageChanged(int index);
  void sendStarted();

 private:
  int _indexOf(const QString& msgId) const;

  const QString _ownId;
  const QString _groupId;
  const QString _groupName;
  const qint64 _memberCount;
  HubNet _net;
  platform::Lifeline _lifeline;
  bool _started = false;
  bool _loading = true;
  QString _loadError;
  bool _sending = false;
  std::vector<json::Json> _messages;
};

}  // namespace mox::screens
