// Where the connection gets the citizen's identity from: the own ID, the identity and messaging
// public keys, and the two kinds of signature.

#include "common/protocol/envelope.h"
#include "keys/key_manager.h"
#include "messaging/message_key_manager.h"
#include "relay/relay_connector_state.h"
#include "platform/preferences.h"

namespace mox::sdk::relay_detail {

QCoro::Task<QString> ownCitizenId() {
  QString id = platform::Preferences::getString(QString::fromUtf8("quendal_id"));
  if (id.isEmpty()) {
    try {
      id = (co_await KeyManager::getQuendalId()).value_or(QString());
    } catch (const std::exception&) {
      id.clear();  // no ID yet: requests carry an empty one
    }
  }
  co_return toQ(protocol::stripAppId(toStd(id)));
}

QCoro::Task<QString> identityPublicKey() {
  try {
    co_return (co_await KeyManager::getPublicKey()).value_or(QString());
  } catch (const std::exception&) {
    co_return QString();
  }
}

QCoro::Task<std::optional<EnvelopeSignature>> signEnvelope(const Json& frame) {
  const Json answer = co_await KeyManager::signMessage(frame);
  auto nonce = answer.find("nonce");
  auto signature = answer.find("signature");
  if (nonce == answer.end() || !nonce->is_number_integer() || signature == answer.end() ||
      !signature->is_string()) {
    co_return std::nullopt;
  }
  co_return EnvelopeSignature{nonce->get<qint64>(), toQ(signature->get<std::string>())};
}

QCoro::Task<QString> signChallenge(QString text) {
  co_return co_await KeyManager::signChallenge(std::move(text));
}

QCoro::Task<QString> messagingPublicKeyHex() {
  try {
    co_return co_await MessageKeyManager::getPublicKeyHex();
  } catch (const std::exception&) {
    co_return QString();
  }
}

}  // namespace mox::sdk::relay_detail

namespace mox::sdk {

QCoro::Task<QString> RelayConnector::ownCitizenId() {
  co_return co_await relay_detail::ownCitizenId();
}

}  // namespace mox::sdk
