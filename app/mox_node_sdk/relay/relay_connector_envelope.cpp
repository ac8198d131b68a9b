// The envelope side of RelayConnector: signed and raw frames, the op code, the envelope clock,
// and the owner of the state the other implementation files share.

#include <algorithm>
#include <chrono>
#include <exception>

#include <qcoro/qcorosignal.h>

#include "common/protocol/envelope.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/owned_state_impl.h"
#include "relay/relay_connector.h"
#include "relay/paced_raw_write.h"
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

using Steady = std::chrono::steady_clock;

void releasePaced();

// Forgets the writes that have left the frame window.
void pruneWritten(Steady::time_point now) {
  auto& s = state();
  while (!s.written.empty() && now - s.written.front() >= s.timings.frameWindow) {
    s.written.pop_front();
  }
}

// Counts a frame written now, whether or not the window had room for it.
void noteWritten() {
  const auto now = Steady::now();
  pruneWritten(now);
  state().written.push_back(now);
}

// Takes a place in the frame window for a frame written now; false when the window is full.
bool takeRoom() {
  auto& s = state();
  const auto now = Steady::now();
  pruneWritten(now);
  if (s.written.size() >= std::max<std::size_t>(s.timings.framesPerWindow, 1)) return false;
  s.written.push_back(now);
  return true;
}

// Wakes the waiting frames when the oldest write leaves the window.
void schedulePace() {
  auto& s = state();
  if (s.paced.empty()) return;
  if (!s.paceTimer) {
    s.paceTimer = std::make_unique<QTimer>();
    s.paceTimer->setSingleShot(true);
    s.paceTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(s.paceTimer.get(), &QTimer::timeout, s.paceTimer.get(), &releasePaced);
  }
  if (s.paceTimer->isActive()) return;
  auto due = std::chrono::milliseconds(0);
  if (!s.written.empty()) {
    due = std::chrono::ceil<std::chrono::milliseconds>(s.written.front() + s.timings.frameWindow -
                                                       Steady::now());
  }
  s.paceTimer->start(std::max(due, std::chrono::milliseconds(1)));
}

void releasePaced() {
  auto& s = state();
  while (!s.paced.empty() && takeRoom()) {
    auto turn = s.paced.front();
    s.paced.pop_front();
    turn->release(true);  // the sender resumes and writes at once
  }
  schedulePace();
}

// Waits until the frame window has room for one more frame, behind the frames already waiting.
// False when the connection's state closed meanwhile.
QCoro::Task<bool> roomToWrite() {
  auto& s = state();
  if (s.paced.empty() && takeRoom()) co_return true;
  auto turn = std::make_shared<PaceTurn>();
  s.paced.push_back(turn);
  schedulePace();
  co_await qCoro(turn.get(), &PaceTurn::released);
  co_return turn->granted;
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
  // Frames waiting for room are not written any more; their senders hear so.
  paceTimer.reset();
  for (const auto& turn : std::exchange(paced, {})) turn->release(false);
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
    // A burst (the shell's first loads, a reconnect's catch-up) is spread so that the node
    // does not refuse its tail.
    if (!co_await roomToWrite()) co_return false;
    auto socket = state().mainSocket;
    if (!state().isConnected || !socket) co_return false;
    co_return socket->sendText(toQ(json::compact(frame)));
  } catch (const std::exception& error) {
    platform::diagLine(QString::fromUtf8("[RELAY] send error: ") + QString::fromUtf8(error.what()));
    co_return false;
  }
}

bool sendRawPaced(Json frame) {
  auto& s = state();
  auto socket = s.mainSocket;
  if (!s.isConnected || !socket) return false;
  QString text;
  try {
    RelayConnector::addOpCode(frame);
    text = toQ(json::compact(frame));
  } catch (const std::exception& error) {
    platform::diagLine(QString::fromUtf8("[RELAY] sendRawPaced error: ") +
                       QString::fromUtf8(error.what()));
    return false;
  }
  if (s.paced.empty() && takeRoom()) return socket->sendText(text);
  auto turn = std::make_shared<PaceTurn>();
  QObject::connect(turn.get(), &PaceTurn::released, turn.get(),
                   [turn = turn.get(), connection = std::weak_ptr<RelaySocket>(socket), text] {
                     const auto open = connection.lock();
                     if (!turn->granted || !open || open != state().mainSocket) return;
                     if (!open->sendText(text)) {
                       platform::diagLine(
                           QString::fromUtf8("[RELAY] paced frame lost: socket is not open"));
                     }
                   });
  s.paced.push_back(turn);
  schedulePace();
  return true;
}

bool RelayConnector::sendRaw(Json frame) {
  auto socket = state().mainSocket;
  if (!state().isConnected || !socket) return false;
  try {
    addOpCode(frame);
    noteWritten();  // not held back (receipts, the greeting), but the node counts it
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
