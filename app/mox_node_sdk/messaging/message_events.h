#pragma once
// Two broadcast signals that let lists refresh when another part of the app stored something:
// conversations changed (a message arrived or was sent) and transactions changed (a transfer
// arrived, the ledger synchronised). An event emitted while nobody listens is lost.
//
// The hub belongs to the owner of the services' state (AppRuntime), which hands it to the
// screens in its services context; the services that store things announce through the static
// functions, which reach the hub of the owner that lives.

#include <QObject>
#include <QString>

#include "platform/owned_state.h"

namespace mox::sdk {
class MessageEvents;
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::MessageEvents>;

namespace mox::sdk {

class MessageEvents : public QObject {
  Q_OBJECT

 public:
  using Instance = platform::Owned<MessageEvents>;

  MessageEvents() = default;

  static void notifyConversationChanged();
  static void notifyTransactionsChanged();
  // The hub to connect to (conversationChanged, transactionsChanged).
  static MessageEvents* onConversationChanged() { return &Instance::current(); }
  static MessageEvents* onTransactionsChanged() { return &Instance::current(); }

  // The peer of the conversation screen that is open ("" when none is): its messages arrive
  // read, so they raise no unread count.
  static void setOpenConversationPeerId(const QString& peerId);
  static QString openConversationPeerId();

 Q_SIGNALS:
  void conversationChanged();
  void transactionsChanged();

 private:
  QString _openConversationPeerId;
};

}  // namespace mox::sdk
