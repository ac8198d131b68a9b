/*
 * Forwards each static call to the current hub, so an Instance must exist before services announce
 * anything or a screen records its open peer.
 */
#include "messaging/message_events.h"

#include "platform/owned_state_impl.h"

template class mox::platform::Owned<mox::sdk::MessageEvents>;

namespace mox::sdk {

void MessageEvents::notifyConversationChanged() {
  // Directly connected slots run before this returns.
  Q_EMIT Instance::current().conversationChanged();
}

void MessageEvents::notifyTransactionsChanged() {
  Q_EMIT Instance::current().transactionsChanged();
}

void MessageEvents::setOpenConversationPeerId(const QString& peerId) {
  Instance::current()._openConversationPeerId = peerId;
}

QString MessageEvents::openConversationPeerId() {
  return Instance::current()._openConversationPeerId;
}

}  // namespace mox::sdk
