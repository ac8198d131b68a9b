// The envelope side of RelayConnector: signed and raw frames, the op code, the envelope clock,
// and the owner of the state the other implementation files share.

#include <exception>

#include "common/protocol/envelope.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/owned_state_impl.h"
#include "relay/relay_connector.h"
#include "relay/relay_connector_state.h"

template class mox::platform::Owned<mox::sdk::relay_detail::State>;

namespace mox::sdk {

namespace relay_detail {

namespace {
// Enough to recognise every frame a caller could still be holding for a retry.
constexpr std::size_t kRememberedEnvelopes = 512;

void rememberEnvelopeSignature(const QString& signature) {
  auto& s = state();
  if (s.envelopeSignatures.contains(signature)) return;
  s.envelopeSignatures.insert(signature);
  s.envelopeSignatureOrder.push_back(signature);
  while (s.envelopeSignatureOrder.size() > kRememberedEnvelopes) {
    s.envelopeSignatures.remove(s.envelopeSignatureOrder.front());
    s.envelopeSignatureOrder.pop_front();
  }
}

// A frame that already went out once carries the envelope of that attempt. Its `nonce`,
// `signature` and `timestamp` belong to the old attempt: they are dropped so that the new
// signature covers the frame as the node will rebuild it.
void dropOldEnvelope(Json& frame) {
  auto it = frame.find("signature");
  if (it == frame.end() || !it->is_string()) return;
  if (!state().envelopeSignatures.contains(toQ(it->get<std::string>()))) return;
  frame.erase("signature");
  frame.erase("nonce");
  frame.erase("timestamp");
}
}  // namespace

void State::close() {
  closing = true;
  heartbeatTimer.reset();
  reconnectTimer.reset();
  keyCheckTimer.reset();
  for (const auto& attempt : std::exchange(attempts, {})) {
    if (auto socket = attempt.lock()) socket->abort();
  }
  if (auto socket = std::exchange(mainSocket, nullptr)) socket->abort();
  isConnected = false;
}

}  // namespace relay_detail

using namespace relay_detail;

qint64 RelayConnector::nowMs() {
  return platform::Clock::nowMs() + state().clockOffsetMs;
}

qint64 RelayConnector::clockOffsetMs() {
  return state().clockOffsetMs;
}

void RelayConnector::addOpCode(Json& frame) {
  protocol::addOpCode(frame);
}

QCoro::Task<bool> RelayConnector::send(Json& frame) {
  if (!state().isConnected) co_return false;
  try {
    const QString ownId = co_await ownCitizenId();
    dropOldEnvelope(frame);
    auto own = frame.find("signature");
    const bool ownSignature = own != frame.end() && !own->is_null();
    // The envelope is completed first; the signature is added below because signing waits on
    // the key store.
    protocol::completeEnvelope(frame, toStd(ownId), nowMs(), nullptr);
    std::optional<EnvelopeSignature> signature;
    try {
      signature = co_await signEnvelope(frame);
    } catch (const std::exception&) {
      signature.reset();  // no identity yet: the frame goes out unsigned
    }
    if (signature) {
      frame["nonce"] = signature->nonce;
      if (!ownSignature) {
        frame["signature"] = toStd(signature->signature);
        rememberEnvelopeSignature(signature->signature);
      }
    }
    auto socket = state().mainSocket;
    if (!state().isConnected || !socket) co_return false;
    co_return socket->sendText(toQ(json::compact(frame)));
  } catch (const std::exception& error) {
    platform::diagLine(QString::fromUtf8("[RELAY] send error: ") + QString::fromUtf8(error.what()));
    co_return false;
  }
}

bool RelayConnector::sendRaw(Json frame) {
  auto socket = state().mainSocket;
  if (!state().isConnected || !socket) return false;
  try {
    addOpCode(frame);
    if (!socket->sendText(toQ(json::compact(frame)))) {
      platform::diagLine(QString::fromUtf8("[RELAY] sendRaw error: socket is not open"));
      return false;
    }
    return true;
  } catch (const std::exception& error) {
    platform::diagLine(QString::fromUtf8("[RELAY] sendRaw error: ") +
                       QString::fromUtf8(error.what()));
    return false;
  }
}

}  // namespace mox::sdk
