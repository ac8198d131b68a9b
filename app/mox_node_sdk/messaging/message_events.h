#pragma once
// Two broadcast signals that let lists refresh when another part of the app stored something:
// conversations changed (a message arrived or was sent) and transactions changed (a transfer
// arrived, the ledger synchronised). An event emitted while nobody listens is lost.

#include <QObject>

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

 Q_SIGNALS:
  void conversationChanged();
  void transactionsChanged();

 private:
  MessageEvents() = default;
};

}  // namespace mox::sdk
