/*
 * Runs the conversation with one peer: loads the stored thread, takes in the relay's messages,
 * receipts and reactions, and sends text and files. start() opens the subscriptions and the first
 * load. An outgoing message goes through _sendSealed, which seals and stores it, then
 * _dispatchToRelay, which records the relay's answer and hands what may still get through to the
 * outbox. Incoming frames are opened, checked against the peer and appended. Signals address
 * _messages by index, so an index has to be looked up again after a wait; the lifeline token tells
 * whether the object still exists.
 */
#include "messaging/conversation_logic.h"

#include <QFileInfo>

#include <qcoro/qcorotimer.h>

#include <cmath>

#include "common/crypto/crypto.h"
#include "messaging/busy_flag.h"
#include "messaging/contacts_db.h"
#include "messaging/draft_manager.h"
#include "messaging/message_encryptor.h"
#include "messaging/message_events.h"
#include "messaging/message_key_manager.h"
#include "messaging/message_view.h"
#include "messaging/outbox_manager.h"
#include "messaging/palm_name_engine.h"
#include "platform/background.h"
#include "platform/image/picture_limit.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "relay/relay_connector.h"
#include "requests/messaging_requests.h"

namespace mox::screens {

using json::Json;
using sdk::ContactsDb;
using sdk::LocalMessage;
using sdk::MessageStatus::rank;
namespace status = sdk::MessageStatus;

namespace {

const QString kText = QStringLiteral("text");

void log(const QString& line) {
  platform::diagLine(QStringLiteral("[MOXLINK] ") + line);
}

QString field(const Json& frame, std::string_view key) {
  return QString::fromStdString(json::optString(frame, key).value_or(std::string()));
}

// Everything but text counts as media, unknown kinds included: "image" and "xyz" do, "text" and an
// empty kind do not.
bool isMediaKind(const QString& type) {
  return !type.isEmpty() && type != kText;
}

// Opens `envelope` from `sender` with their published key and the own key; nothing when either
// key is missing or the envelope does not open.
QCoro::Task<std::optional<QString>> openWith(ConversationNet net, QString envelope,
                                             QString sender) {
  // This function takes the network and the strings by value and uses no conversation object, so
  // it may finish after the screen has closed.
  auto lookup = net.lookupMessagingKey(sender);
  const std::optional<QString> peerKey = co_await std::move(lookup);
  if (!peerKey || peerKey->isEmpty()) co_return std::nullopt;
  auto reading = sdk::MessageKeyManager::getPrivateKeyBytes();
  std::optional<crypto::Bytes> ownKey = co_await std::move(reading);
  if (!ownKey) co_return std::nullopt;
  const auto text = sdk::MessageEncryptor::decryptEnvelope(
      envelope.toStdString(), crypto::asBytes(*ownKey), peerKey->toStdString());
  crypto::wipe(*ownKey);
  if (!text) co_return std::nullopt;
  co_return QString::fromStdString(*text);
}

// Writes the file a media payload carries to the media folder as `<id><extension>`; its path,
// or nothing (no data, an id that is not a plain name, a write that failed).
std::optional<QString> saveMediaOf(const Json& payload, const QString& id) {
  // The ID comes from the received frame and becomes a file name, hence the plain-name test before
  // anything is written.
  const auto data = json::optString(payload, "data");
  if (!data || data->empty() || !chat::isPlainName(id)) return std::nullopt;
  try {
    return sdk::MediaHandler::saveReceivedMedia(
        QString::fromStdString(*data),
        id + sdk::MediaHandler::extensionForMime(field(payload, "mimeType")));
  } catch (const std::exception& error) {
    log(QStringLiteral("Failed to save received media: ") + QString::fromUtf8(error.what()));
    return std::nullopt;
  }
}

}  // namespace

// Binds the operations to the app's relay, requests and media picker. Sending, key lookups,
// reactions and picking go through this table, so a different table can stand in for them.
ConversationNet ConversationNet::relay() {
  using sdk::MessagingRequests;
  using sdk::RelayConnector;
  ConversationNet net;
  net.isConnected = [] { return RelayConnector::isConnected(); };
  net.connect = [] { return RelayConnector::connect(); };
  net.disconnect = [] { return RelayConnector::disconnect(); };
  net.sendMessage = [](Json frame,
                       std::chrono::milliseconds timeout) -> QCoro::Task<std::optional<Json>> {
    // Read from the frame so that the answer is matched by message ID as well as by type;
    // otherwise two sends in flight could take each other's results.
    const QString id = field(frame, "message_id");
    co_return co_await RelayConnector::sendAndWait(frame, QStringLiteral("MESSAGE_SEND_RESULT"),
                                                   timeout, QStringLiteral("message_id"), id);
  };
  net.sendReadReceipt = &MessagingRequests::sendReadReceipt;
  net.lookupMessagingKey = &MessagingRequests::lookupMessagingKey;
  net.react = &MessagingRequests::reactToMessage;
  net.unreact = &MessagingRequests::unreactToMessage;
  net.prefetchPalmName = &MessagingRequests::prefetchPalmName;
  net.cachedPalmName = [](QString id) { return MessagingRequests::cachedPalmNameFor(id); };
  net.pickMedia = [](MediaSource source) -> QCoro::Task<std::optional<sdk::MediaResult>> {
    switch (source) {
      case MediaSource::camera:
        co_return co_await sdk::MediaHandler::pickImage(true);
      case MediaSource::gallery:
        co_return co_await sdk::MediaHandler::pickImage();
      case MediaSource::video:
        co_return co_await sdk::MediaHandler::pickVideo();
      case MediaSource::file:
        break;
    }
    co_return co_await sdk::MediaHandler::pickFile();
  };
  net.externalActivityOpen = [](bool open) { RelayConnector::setExternalActivityOpen(open); };
  return net;
}

// The conversation ID is built from the members, because the parameters have been moved from by
// then; _ownId and _peerId therefore have to be declared before _conversationId in the class.
ConversationLogic::ConversationLogic(QString ownId, QString peerId, ConversationNet net,
                                     QObject* parent)
    : QObject(parent),
      _ownId(std::move(ownId)),
      _peerId(std::move(peerId)),
      _conversationId(sdk::ConversationUtils::conversationId(_ownId, _peerId)),
      _net(std::move(net)) {}

ConversationLogic::~ConversationLogic() {
  // Comes first, so that coroutines still waiting find their token false and leave the members
  // alone.
  _lifeline.end();
  if (!_started) return;
  sdk::DraftManager::save(sdk::DraftKeys::moxSpeak(_peerId), _composeText);
  // Another conversation may have registered itself meanwhile; its entry must not be erased, so
  // the value is cleared only if it still names this peer.
  if (sdk::MessageEvents::openConversationPeerId() == _peerId) {
    sdk::MessageEvents::setOpenConversationPeerId({});
  }
}

void ConversationLogic::start() {
  // A second call would connect every stream again and append each incoming message twice.
  if (_started) return;
  _started = true;
  sdk::MessageEvents::setOpenConversationPeerId(_peerId);
  auto& streams = sdk::RelayConnector::streams();
  connect(&streams, &sdk::RelayStreams::incomingMessages, this, [this](const Json& frame) {
    if (json::getString(frame, "type") != "MESSAGE_INCOMING") return;
    platform::Background::detach(handleIncomingMessage(frame), "MOXLINK");
  });
  connect(&streams, &sdk::RelayStreams::readReceipts, this,
          [this](const Json& receipt) { onReadReceipt(receipt); });
  connect(&streams, &sdk::RelayStreams::reactionUpdates, this,
          [this](const Json& update) { onReactionUpdate(update); });
  connect(sdk::OutboxManager::citizenOnlineStream(), &sdk::OutboxEvents::citizenOnline, this,
          [this](const QString& id) { onCitizenOnline(id); });
  platform::Background::detach(_initThread(), "MOXLINK");
  platform::Background::detach(sdk::OutboxManager::retryAll(), "MOXLINK");
}

// Sources in order of preference: the name fetched for this screen, the cached one, then the
// contact's label or nickname; a peer without a contact row gets a generated name. A cached name
// thus wins over a label.
QString ConversationLogic::displayName() const {
  if (!_peerPalmName.isEmpty()) return _peerPalmName;
  if (_net.cachedPalmName) {
    const QString cached = _net.cachedPalmName(_peerId);
    if (!cached.isEmpty()) return cached;
  }
  if (!_contact) return sdk::PalmNameEngine::fallbackName(_peerId);
  return _contact->customLabel.value_or(_contact->nickname);
}

QString ConversationLogic::shortPeerId() const {
  return chat::shortenedId(_peerId);
}

void ConversationLogic::setComposeText(const QString& text) {
  // Also catches a field that echoes text set through composeTextSet: _composeText is updated
  // before that signal is emitted, so the draft is not saved again.
  if (text == _composeText) return;
  _composeText = text;
  sdk::DraftManager::save(sdk::DraftKeys::moxSpeak(_peerId), text);
}

void ConversationLogic::setRecording(bool on) {
  if (_recording == on) return;
  _recording = on;
  Q_EMIT changed();
}

// ---- the thread

QCoro::Task<void> ConversationLogic::_initThread() {
  const auto alive = _lifeline.token();
  // Copied because three database waits come before the token is tested, and _peerId may be gone
  // by then.
  const QString peer = _peerId;
  co_await ContactsDb::clearUnread(_conversationId);
  const bool blocked = co_await ContactsDb::isContactBlocked(peer);
  auto contact = co_await ContactsDb::getContact(peer);
  if (!alive) co_return;
  _blocked = blocked;
  _contact = std::move(contact);
  Q_EMIT changed();
  if (_net.prefetchPalmName) {
    _net.prefetchPalmName(peer, [this, alive, peer] {
      // The lookup can answer after the screen has closed, so the callback tests its own copy of
      // the token before reading a member.
      if (!alive || !_net.cachedPalmName) return;
      _peerPalmName = _net.cachedPalmName(peer);
      Q_EMIT changed();
    });
  }
  co_await loadThread();
  if (!alive) co_return;
  const QString draft = sdk::DraftManager::load(sdk::DraftKeys::moxSpeak(peer));
  if (!draft.isEmpty()) {
    _composeText = draft;
    Q_EMIT composeTextSet(draft);
  }
}

QCoro::Task<void> ConversationLogic::loadThread() {
  const auto alive = _lifeline.token();
  auto messages = co_await ContactsDb::getMessages(_conversationId);
  if (!alive) co_return;
  _messages = std::move(messages);
  _loading = false;
  Q_EMIT threadReset();
  Q_EMIT changed();
  // Files that arrived sealed while the conversation was closed are written out now that their
  // payloads are open.
  QStringList pending;
  // IDs are collected first and handled in a second loop: _keepMediaFile waits, and _messages may
  // change during the wait, which would break an iteration over it. A message qualifies if its
  // content is no existing file but reads as JSON; the path of a file already written does not.
  for (const auto& m : _messages) {
    if (m.fromQuendalId != _ownId && isMediaKind(m.contentType) && m.decryptedContent &&
        !chat::existingFile(m.decryptedContent) &&
        json::parse(m.decryptedContent->toStdString()).has_value()) {
      pending << m.id;
    }
  }
  for (const QString& id : pending) {
    co_await _keepMediaFile(id);
    if (!alive) co_return;
  }
}

// Writes the file carried in a message's content and puts the path in place of that content, in
// the store and in memory. The next loadThread then finds an existing file and does not write it
// again.
QCoro::Task<void> ConversationLogic::_keepMediaFile(QString id) {
  const auto alive = _lifeline.token();
  const int index = _indexOf(id);
  if (index < 0 || !_messages[index].decryptedContent) co_return;
  const auto payload = json::parse(_messages[index].decryptedContent->toStdString());
  if (!payload || !payload->is_object()) co_return;
  const auto path = saveMediaOf(*payload, id);
  if (!path) co_return;
  co_await ContactsDb::updateMessageDecrypted(id, *path);
  if (!alive) co_return;
  // Looked up anew, since the list may have been reloaded or cleared during the write.
  if (const int at = _indexOf(id); at >= 0) {
    _messages[at].decryptedContent = *path;
    Q_EMIT messageChanged(at);
  }
}

QCoro::Task<std::optional<QString>> ConversationLogic::_open(QString envelope, QString sender) {
  co_return co_await openWith(_net, std::move(envelope), std::move(sender));
}

// The frame is taken by value, as the signal's argument need not outlive the first wait. Text,
// media and still locked messages all end in one LocalMessage; a frame that is not from this peer,
// or comes from a blocked one, is not shown and gets no receipt.
QCoro::Task<void> ConversationLogic::handleIncomingMessage(Json m) {
  const auto alive = _lifeline.token();
  // Copies, because the database write and the read receipt at the end may run after the screen
  // has closed.
  const ConversationNet net = _net;
  const QString peer = _peerId;
  const QString own = _ownId;
  const QString conversation = _conversationId;

  QString id = field(m, "message_id");
  if (id.isEmpty()) id = chat::generateId();
  const QString payload = field(m, "encrypted_payload");
  QString type = field(m, "message_type");
  if (type.isEmpty()) type = kText;
  const auto sentAt = json::optDouble(m, "sent_at");
  // The time may come with a fraction, which is cut: 1500.9 becomes 1500. Without a time in the
  // frame the present one serves.
  const qint64 sentAtMs =
      sentAt ? static_cast<qint64>(std::floor(*sentAt)) : platform::Clock::nowMs();
  const QString nodeSender = field(m, "from_quendal_id");

  std::optional<QString> opened;
  const bool sealed = sdk::MessageEncryptor::isEncryptedEnvelope(payload.toStdString());
  if (sealed) opened = co_await openWith(net, payload, nodeSender);
  if (!alive) co_return;

  QString sender;
  QString contentType = type;
  std::optional<QString> content;
  if (sealed && !opened) {
    // Shown locked until a retry opens it; a sealed file keeps its kind.
    sender = nodeSender;
  } else {
    std::optional<Json> read;
    // An opened text is the bare message, so it is wrapped in the object form expected below, with
    // the node's sender as its author: "hi" from A becomes an object with from set to A and text
    // set to hi. Media payloads and unsealed ones have to bring their own from field and are
    // parsed as they are.
    if (opened && !isMediaKind(type)) {
      read = Json{{"from", nodeSender.toStdString()}, {"text", opened->toStdString()}};
    } else {
      read = json::parse((opened ? *opened : payload).toStdString());
    }
    if (!read || !read->is_object()) {
      content = payload;
    } else {
      sender = field(*read, "from");
      if (isMediaKind(type)) {
        const QString kind = field(*read, "contentType");
        if (!kind.isEmpty()) contentType = kind;
        // Without a file written, an opened payload stays the content so a picture can still be
        // drawn from its bytes.
        content = saveMediaOf(*read, id);
        if (!content && opened) content = opened;
      } else {
        contentType = kText;
        const auto text = json::find(*read, "text");
        content = text && text->is_string() ? QString::fromStdString(text->get<std::string>())
                                            : (opened ? *opened : payload);
      }
    }
  }
  // Only the peer's own messages, as both the payload and the node name them.
  if (sender != peer || nodeSender != peer) co_return;
  // Asked of the store and not of _blocked, since the peer may have been blocked from another
  // screen in the meantime.
  if (co_await ContactsDb::isContactBlocked(sender)) co_return;

  LocalMessage message;
  message.id = id;
  message.conversationId = conversation;
  message.fromQuendalId = sender;
  message.toQuendalId = own;
  message.contentType = contentType;
  message.encryptedContent = payload;
  message.decryptedContent = content;
  message.status = status::delivered;
  message.sentAt = sentAtMs;
  message.deliveredAt = platform::Clock::nowMs();
  if (opened && content) co_await ContactsDb::updateMessageDecrypted(id, *content);
  if (alive) _append(message);
  if (sealed && !opened) platform::Background::detach(_retryDecrypt(id, payload, sender), "MOXLINK");
  if (platform::Preferences::getBool(QStringLiteral("read_receipts_enabled"), true)) {
    net.sendReadReceipt(sender, id, platform::Clock::nowMs());
  }
}

// Tries a locked message again after growing pauses: one step, then two, then three, up to
// kDecryptAttempts. The peer's key is asked for again on each try, so one published late can be
// picked up; after the last failure the message stays locked.
QCoro::Task<void> ConversationLogic::_retryDecrypt(QString id, QString envelope, QString sender) {
  const auto alive = _lifeline.token();
  const ConversationNet net = _net;
  for (int attempt = 1; attempt <= kDecryptAttempts; ++attempt) {
    co_await QCoro::sleepFor(kDecryptRetryStep * attempt);
    if (!alive) co_return;
    const auto text = co_await openWith(net, envelope, sender);
    if (!alive) co_return;
    if (!text) continue;
    co_await ContactsDb::updateMessageDecrypted(id, *text);
    if (!alive) co_return;
    if (const int at = _indexOf(id); at >= 0) {
      _messages[at].decryptedContent = *text;
      Q_EMIT messageChanged(at);
      if (isMediaKind(_messages[at].contentType)) co_await _keepMediaFile(id);
    }
    co_return;
  }
}

void ConversationLogic::onReadReceipt(const Json& receipt) {
  const QString id = field(receipt, "message_id");
  const qint64 readAt = json::optInt(receipt, "read_at").value_or(platform::Clock::nowMs());
  // Receipts count only for messages in the loaded list that the user wrote; a receipt naming one
  // of the peer's messages, or an unknown ID, changes nothing.
  bool own = false;
  for (const auto& m : _messages) own = own || (m.id == id && m.fromQuendalId == _ownId);
  if (!own) return;
  _setStatus(id, status::read, std::nullopt, readAt);
  platform::Background::detach(
      ContactsDb::updateMessageStatus(id, status::read, std::nullopt, readAt), "MOXLINK");
}

// An update carries the complete set, which replaces the old one: without a reactions object the
// message ends up with none. Entries that are not strings are skipped, and an emoji whose value is
// no list is kept with nobody behind it.
void ConversationLogic::onReactionUpdate(const Json& update) {
  const QString id = field(update, "message_id");
  sdk::Reactions reactions;
  if (const Json* map = json::find(update, "reactions"); map && map->is_object()) {
    for (const auto& [emoji, ids] : map->items()) {
      QStringList who;
      if (ids.is_array()) {
        for (const auto& one : ids) {
          if (one.is_string()) who << QString::fromStdString(one.get<std::string>());
        }
      }
      reactions.insert(QString::fromStdString(emoji), who);
    }
  }
  if (const int at = _indexOf(id); at >= 0) {
    _messages[at].reactions = reactions;
    Q_EMIT messageChanged(at);
  }
  platform::Background::detach(ContactsDb::updateMessageReactions(id, reactions), "MOXLINK");
}

void ConversationLogic::onCitizenOnline(const QString& citizenId) {
  if (citizenId == _peerId) platform::Background::detach(loadThread(), "MOXLINK");
}

// ---- sending

QCoro::Task<void> ConversationLogic::send() {
  const auto alive = _lifeline.token();
  const QString text = _composeText.trimmed();
  if (text.isEmpty() || _sending) co_return;
  if (_blocked) {
    _say(kBlockedText, Tone::error, std::chrono::seconds(4));
    co_return;
  }
  const QString peer = _peerId;
  try {
    co_await ContactsDb::ensureContact(peer);
  } catch (const std::exception&) {
    // The contact row is a convenience; the message goes either way.
  }
  if (!alive) co_return;
  // The input empties only once the message is kept; a message that cannot be sealed leaves
  // its text there.
  const QString draftKey = sdk::DraftKeys::moxSpeak(peer);
  // Handed to _sendSealed, which calls it on the two paths that keep the message. The member is
  // cleared before the signal, so a field echoing the empty text finds nothing to change and saves
  // no draft.
  std::function<void()> clearInput = [this, draftKey] {
    _composeText.clear();
    Q_EMIT composeTextSet({});
    sdk::DraftManager::clear(draftKey);
  };
  const QString id = chat::generateId();
  // For text the payload, the shown content and the preview are the same string; sendMedia passes
  // the file's payload, its path and a tag such as [image].
  auto sending = _sendSealed(kText, text, text, text, id, kTextTimeout, std::move(clearInput));
  co_await std::move(sending);
}

qint64 ConversationLogic::mediaLimit(const sdk::MediaResult& media) const {
  return sdk::MediaHandler::maxSendableSize(_ownId, media);
}

QCoro::Task<void> ConversationLogic::attach(MediaSource source) {
  const auto alive = _lifeline.token();
  // Copies: the picker may outlast the screen.
  const auto pick = _net.pickMedia;
  const auto dialogOpen = _net.externalActivityOpen;
  try {
    std::optional<sdk::MediaResult> picked;
    // Lowered again on both ways out. The inner catch does so and rethrows, and the outer one
    // logs; left raised, the relay would go on being told that a picker is open.
    dialogOpen(true);
    try {
      picked = co_await pick(source);
    } catch (...) {
      dialogOpen(false);
      throw;
    }
    dialogOpen(false);
    if (!picked || !alive) co_return;
    co_await sendMedia(std::move(*picked));
  } catch (const std::exception& error) {
    platform::diagLine(QStringLiteral("[MOXLINK] Attach error: ") + QString::fromUtf8(error.what()));
  }
}

QCoro::Task<void> ConversationLogic::sendMedia(sdk::MediaResult media) {
  const auto alive = _lifeline.token();
  if (_blocked) {
    _say(kBlockedText, Tone::error, std::chrono::seconds(4));
    co_return;
  }
  // A picture the peer's app would refuse to show is not sent.
  if (media.kind == QLatin1String("image")) {
    if (auto refused = platform::image::pictureFileRefusal(media.file)) {
      _say(*refused, Tone::error, std::chrono::seconds(6));
      co_return;
    }
  }
  // Files travel sealed inside one message, so the node's cap on a message is the limit.
  std::string payload;
  try {
    payload = sdk::MediaHandler::sendablePayload(_ownId, media);
  } catch (const sdk::MediaError& error) {
    const QString reason = QString::fromUtf8(error.what());
    log(QStringLiteral("Media send abandoned: ") + reason);
    // The error type alone does not tell the causes apart, so the size does: against a limit of
    // 1000 bytes a file of 1200 leads to mediaRefused, one of 800 is reported as unreadable.
    if (QFileInfo(media.file).size() > mediaLimit(media)) {
      Q_EMIT mediaRefused(reason);
    } else {
      _say(QStringLiteral("Could not read media file. Please try again."), Tone::error,
           std::chrono::seconds(4));
    }
    co_return;
  }
  const QString plain = QString::fromStdString(payload);
  // Absolute, because it is stored as the shown content and must still lead to the file when the
  // app runs from another directory.
  const QString path = QFileInfo(media.file).absoluteFilePath();
  const QString preview = QStringLiteral("[") + media.kind + QStringLiteral("]");
  const QString id = chat::generateId();
  auto sending = _sendSealed(media.kind, plain, path, preview, id, kMediaTimeout, {});
  co_await std::move(sending);
}

// Three ends are possible. Without a peer key the message is stored as queued and the outbox seals
// it later. Without the own key, or if sealing fails, nothing is stored and the input keeps its
// text. Otherwise it is stored as sending and dispatched. onKept runs on the first and the third;
// _sending stays raised until the dispatch has finished, as that is awaited here.
QCoro::Task<void> ConversationLogic::_sendSealed(QString contentType, QString plainPayload,
                                                 QString shownContent, QString preview,
                                                 QString id, std::chrono::milliseconds timeout,
                                                 std::function<void()> onKept) {
  const auto alive = _lifeline.token();
  // Whatever way the send ends (an exception too), the next one may start.
  const auto busy = busyWhile(_sending, alive, [this] { Q_EMIT changed(); });
  const QString peer = _peerId;
  const qint64 now = platform::Clock::nowMs();
  LocalMessage message;
  message.id = id;
  message.conversationId = _conversationId;
  message.fromQuendalId = _ownId;
  message.toQuendalId = peer;
  message.contentType = contentType;
  message.decryptedContent = shownContent;
  message.sentAt = now;

  const auto peerKey = co_await _net.lookupMessagingKey(peer);
  if (!alive) co_return;
  auto ownKey = co_await sdk::MessageKeyManager::getPrivateKeyBytes();
  if (!alive) co_return;
  std::optional<std::string> envelope;
  if (peerKey && !peerKey->isEmpty() && ownKey) {
    envelope = sdk::MessageEncryptor::encrypt(crypto::asBytes(*ownKey), plainPayload.toStdString(),
                                              peerKey->toStdString());
  }
  // Wiping clears the bytes but leaves the optional set, so the test of ownKey below can still
  // tell a missing key from failed sealing.
  if (ownKey) crypto::wipe(*ownKey);
  // Comes before the test of the envelope, which is empty in this case too; the other way round, a
  // peer without a key would be reported as failed encryption.
  if (!peerKey || peerKey->isEmpty()) {
    // Sealed by the outbox once the peer has published a key.
    if (onKept) onKept();
    message.status = status::queued;
    message.encryptedContent = plainPayload;
    // The writes and the outbox entry are carried through even if the screen closes meanwhile;
    // only the list and the notice need it alive.
    co_await ContactsDb::saveMessage(message);
    co_await ContactsDb::upsertConversation(message.conversationId, now, peer, preview);
    co_await sdk::OutboxManager::queueAwaitingKey(id, plainPayload, peer, contentType);
    sdk::MessageEvents::notifyConversationChanged();
    if (!alive) co_return;
    _append(message);
    _say(QStringLiteral("Queued — will be encrypted and sent when they open the MOX app."),
         Tone::success, std::chrono::seconds(4));
    co_return;
  }
  if (!envelope) {
    _say(ownKey ? QStringLiteral("Encryption failed. Message not sent.")
                : QStringLiteral("Your encryption key is not initialised. Restart the app."),
         Tone::error, std::chrono::seconds(4));
    co_return;
  }
  if (onKept) onKept();
  message.status = status::sending;
  message.encryptedContent = QString::fromStdString(*envelope);
  co_await ContactsDb::saveMessage(message);
  const QString fallbackName = sdk::PalmNameEngine::fallbackName(peer);
  co_await ContactsDb::recordInteraction(fallbackName, peer);
  co_await ContactsDb::upsertConversation(message.conversationId, now, peer, preview);
  sdk::MessageEvents::notifyConversationChanged();
  if (!alive) co_return;
  _append(message);
  co_await _dispatchToRelay(contentType, message.encryptedContent, id, timeout);
}

// Sends one sealed message and turns the answer into a status: delivered or relayed on success,
// queued or offline where the outbox will send it again, failed otherwise. isRetry marks the
// second attempt after reconnecting, which may not reconnect again.
QCoro::Task<void> ConversationLogic::_dispatchToRelay(QString contentType, QString payload,
                                                      QString id,
                                                      std::chrono::milliseconds timeout,
                                                      bool isRetry) {
  const auto alive = _lifeline.token();
  const ConversationNet net = _net;
  const QString peer = _peerId;
  // Written first, shown while the conversation is open.
  const auto record = [&](const QString& value,
                          std::optional<qint64> deliveredAt) -> QCoro::Task<void> {
    co_await ContactsDb::updateMessageStatus(id, value, deliveredAt);
    if (alive) _setStatus(id, value, deliveredAt);
  };
  // A co_await is not allowed inside a catch block, so the handler just sets this flag and the
  // failure is recorded after it.
  bool failed = false;
  try {
    if (!net.isConnected()) co_await net.connect();
    Json frame{{"type", "MESSAGE_SEND"},
               {"to_quendal_id", peer.toStdString()},
               {"encrypted_payload", payload.toStdString()},
               {"message_type", contentType.toStdString()},
               {"message_id", id.toStdString()}};
    const auto reply = co_await net.sendMessage(std::move(frame), timeout);
    if (!reply) {
      co_await record(status::queued, std::nullopt);
      co_await sdk::OutboxManager::queueMessage(contentType, payload, id, peer);
      if (alive) {
        _say(QStringLiteral("No relay response. Message queued — will retry automatically."),
             Tone::info, std::chrono::seconds(4));
      }
      co_return;
    }
    const QString error = field(*reply, "error");
    const QString reason = field(*reply, "reason");
    if (json::getBool(*reply, "success")) {
      const QString said = field(*reply, "status");
      // Only the reply "delivered" yields a delivery time; any other success counts as relayed.
      // With "forwarded" the message is marked relayed and still goes to the outbox as well.
      const bool delivered = said == status::delivered;
      co_await record(delivered ? status::delivered : status::relayed,
                      delivered ? std::optional<qint64>(platform::Clock::nowMs()) : std::nullopt);
      if (said == QLatin1String("forwarded")) {
        co_await sdk::OutboxManager::queueMessage(contentType, payload, id, peer);
      }
    } else if (error == QLatin1String("RECIPIENT_OFFLINE") ||
               error == QLatin1String("DELIVERY_FAILED") || reason == QLatin1String("offline") ||
               reason == QLatin1String("no_receipt") || error == QLatin1String("RATE_LIMITED")) {
      // Not undeliverable: the message waits in the outbox, which sends it again. One the node
      // refused unread while the connection was busy is only queued.
      const bool busy = error == QLatin1String("RATE_LIMITED");
      co_await record(busy ? status::queued : status::offline, std::nullopt);
      co_await sdk::OutboxManager::queueMessage(contentType, payload, id, peer);
      if (alive && busy) {
        _say(QStringLiteral("The node is busy. Your message is queued and will be sent "
                            "automatically."),
             Tone::info, std::chrono::seconds(4));
      } else if (alive) {
        _say(QStringLiteral("Recipient is offline. Your message will be delivered automatically "
                            "when they reconnect. For urgent matters, contact them directly."),
             Tone::warning, std::chrono::seconds(5));
      }
    } else if (error == QLatin1String("SIGNATURE_REQUIRED") && !isRetry) {
      log(QStringLiteral("Send of %1 refused without a signed session: retrying after "
                         "reconnecting with a signed HELLO")
              .arg(id));
      try {
        co_await net.disconnect();
      } catch (const std::exception&) {
      }
      co_await QCoro::sleepFor(kResignPause);
      // Errors are ignored here and above because the retry checks the connection itself and calls
      // connect again if there is none.
      try {
        co_await net.connect();
      } catch (const std::exception&) {
      }
      co_await QCoro::sleepFor(kResignSettle);
      if (!alive) {
        // The retry needs the conversation's state; without it the message waits in the
        // outbox.
        co_await ContactsDb::updateMessageStatus(id, status::queued);
        co_await sdk::OutboxManager::queueMessage(contentType, payload, id, peer);
        co_return;
      }
      // With isRetry set, a second SIGNATURE_REQUIRED falls through to the last branch and marks
      // the message failed, so the recursion is one level deep.
      co_await _dispatchToRelay(contentType, payload, id, timeout, true);
    } else {
      log(QStringLiteral("Send of %1 refused: %2").arg(id, error.isEmpty() ? reason : error));
      co_await record(status::failed, std::nullopt);
    }
  } catch (const std::exception& e) {
    log(QStringLiteral("Send of %1 failed: %2").arg(id, QString::fromUtf8(e.what())));
    failed = true;
  }
  if (failed) co_await record(status::failed, std::nullopt);
}

// ---- the conversation as a whole

QCoro::Task<void> ConversationLogic::blockContact() {
  const auto alive = _lifeline.token();
  const QString peer = _peerId;
  // The peer may have no contact row yet; one is made first so that there is something to mark as
  // blocked.
  if (!co_await ContactsDb::getContact(peer)) {
    co_await ContactsDb::recordInteraction(sdk::PalmNameEngine::fallbackName(peer), peer);
  }
  co_await ContactsDb::blockContact(peer);
  auto contact = co_await ContactsDb::getContact(peer);
  if (!alive) co_return;
  _contact = std::move(contact);
  _blocked = true;
  Q_EMIT changed();
  _say(displayName() + QStringLiteral(" has been blocked."), Tone::error,
       std::chrono::seconds(2));
}

QCoro::Task<void> ConversationLogic::unblockContact() {
  const auto alive = _lifeline.token();
  co_await ContactsDb::unblockContact(_peerId);
  if (!alive) co_return;
  _blocked = false;
  Q_EMIT changed();
  _say(displayName() + QStringLiteral(" has been unblocked."), Tone::success,
       std::chrono::seconds(2));
}

QCoro::Task<void> ConversationLogic::clearConversation() {
  const auto alive = _lifeline.token();
  co_await ContactsDb::deleteConversation(_conversationId);
  // Ahead of the token test, because the rest of the app must hear of the deletion even if this
  // screen has closed.
  sdk::MessageEvents::notifyConversationChanged();
  if (!alive) co_return;
  _messages.clear();
  Q_EMIT threadReset();
  Q_EMIT changed();
  _say(QStringLiteral("Conversation cleared."), Tone::info, std::chrono::seconds(4));
}

// Changes nothing in the list itself; that happens when onReactionUpdate receives the new set. An
// ID that is not found counts as not reacted, so a reaction is sent.
QCoro::Task<void> ConversationLogic::toggleReaction(QString messageId, QString emoji) {
  const int at = _indexOf(messageId);
  const bool mine = at >= 0 && chat::reactedWith(_messages[at].reactions, emoji, _ownId);
  const ConversationNet net = _net;
  if (mine) {
    co_await net.unreact(emoji, messageId, _peerId);
  } else {
    co_await net.react(_conversationId, emoji, messageId, _peerId);
  }
}

// ---- helpers

void ConversationLogic::_setStatus(const QString& id, const QString& value,
                                   std::optional<qint64> deliveredAt,
                                   std::optional<qint64> readAt) {
  for (int i = 0; i < int(_messages.size()); ++i) {
    auto& m = _messages[i];
    // A status never moves back: a read receipt that overtook the send's outcome stands.
    if (m.id != id || rank(value) < rank(m.status)) continue;
    m.status = value;
    // Times are written only when given, so a later status without one does not erase them. An
    // equal status still passes the test above and can add a time.
    if (deliveredAt) m.deliveredAt = deliveredAt;
    if (readAt) m.readAt = readAt;
    Q_EMIT messageChanged(i);
  }
}

void ConversationLogic::_append(LocalMessage message) {
  _messages.push_back(std::move(message));
  Q_EMIT messageAppended(int(_messages.size()) - 1);
}

// Returns the first match, or -1 after a walk through the whole list. The result holds only until
// the next wait, as a reload may move or drop the entry.
int ConversationLogic::_indexOf(const QString& id) const {
  for (int i = 0; i < int(_messages.size()); ++i) {
    if (_messages[i].id == id) return i;
  }
  return -1;
}

void ConversationLogic::_say(const QString& text, Tone tone, std::chrono::milliseconds duration) {
  Q_EMIT notice(text, tone, duration);
}

}  // namespace mox::screens
