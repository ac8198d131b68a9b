#include "messaging/message_events.h"

namespace mox::sdk {

MessageEvents* MessageEvents::instance() {
  static MessageEvents* hub = new MessageEvents;  // open for the life of the process
  return hub;
}

void MessageEvents::notifyConversationChanged() {
  Q_EMIT instance()->conversationChanged();
}

void MessageEvents::notifyTransactionsChanged() {
  Q_EMIT instance()->transactionsChanged();
}

void MessageEvents::setOpenConversationPeerId(const QString& peerId) {
  instance()->_openConversationPeerId = peerId;
}

QString MessageEvents::openConversationPeerId() {
  return instance()->_openConversationPeerId;
}

}  // namespace mox::sdk
