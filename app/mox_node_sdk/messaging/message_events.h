#pragma once
// Two broadcast signals that let lists refresh when another part of the app stored something:
// conversations changed (a message arrived or was sent) and transactions changed (a transfer
// arrived, the ledger synchronised). An event emitted while nobody listens is lost.

#include <QObject>
#include <QString>

namespace mox::sdk {

class MessageEvents : public QObject {
  Q_OBJECT

 public:
  static MessageEvents* instance();

  static void notifyConversationChanged();
  static void notifyTransactionsChanged();
  // The hub to connect to (conversationChanged, transactionsChanged).
  static MessageEvents* onConversationChanged() { return instance(); }
  static MessageEvents* onTransactionsChanged() { return instance(); }

  // The peer of the conversation screen that is open ("" when none is): its messages arrive
  // read, so they raise no unread count.
  static void setOpenConversationPeerId(const QString& peerId);
  static QString openConversationPeerId();

 Q_SIGNALS:
  void conversationChanged();
  void transactionsChanged();

 private:
  MessageEvents() = default;
  QString _openConversationPeerId;
};

}  // namespace mox::sdk
