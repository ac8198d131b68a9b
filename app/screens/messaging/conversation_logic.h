#pragma once
// The one-to-one conversation without its drawing: the thread as the messages database holds
// it, what arrives while it is open (opening sealed messages, saving received files, read
// receipts, reactions, the peer coming online), sending text and files sealed end to end with
// their delivery status, and blocking, unblocking and clearing. The screen draws it and
// forwards input; tests drive it directly.
//
// Every asynchronous step checks that the conversation is still open before it touches the
// state; what it writes to the database it writes either way.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "messaging/contact_records.h"
#include "messaging/media_handler.h"
#include "platform/lifeline.h"

namespace mox::screens {

// Where an attachment comes from.
enum class MediaSource { camera, gallery, video, file };

// What the conversation needs of the node connection and the system. `relay()` is the app's
// connection and pickers; tests give scripted replies for outcomes a real node does not produce.
struct ConversationNet {
  std::function<bool()> isConnected;
  std::function<QCoro::Task<bool>()> connect;
  std::function<QCoro::Task<void>()> disconnect;
  // MESSAGE_SEND, and its MESSAGE_SEND_RESULT for the same message id within `timeout`.
  std::function<QCoro::Task<std::optional<json::Json>>(json::Json frame,
                                                       std::chrono::milliseconds timeout)>
      sendMessage;
  // MESSAGE_READ to the sender, unsigned; true when written.
  std::function<bool(QString senderId, QString messageId, qint64 readAtMs)> sendReadReceipt;
  std::function<QCoro::Task<std::optional<QString>>(QString citizenId)> lookupMessagingKey;
  std::function<QCoro::Task<bool>(QString conversationId, QString emoji, QString messageId,
                                  QString otherId)>
      react;
  std::function<QCoro::Task<bool>(QString emoji, QString messageId, QString otherId)> unreact;
  // Asks the node for a citizen's palm name; `onKnown` runs once it is (or becomes) known.
  std::function<void(QString citizenId, std::function<void()> onKnown)> prefetchPalmName;
  std::function<QString(QString citizenId)> cachedPalmName;
  // The system's picker for `source`: what the citizen picked, or nothing.
  std::function<QCoro::Task<std::optional<sdk::MediaResult>>(MediaSource source)> pickMedia;
  // A system dialog opens or closes (coming back from one does not lock the app).
  std::function<void(bool open)> externalActivityOpen;

  static ConversationNet relay();
};

class ConversationLogic : public QObject {
  Q_OBJECT
 public:
  // How a floating notice is tinted.
  enum class Tone { info, success, warning, error };

  static constexpr std::chrono::milliseconds kTextTimeout{10'000};
  static constexpr std::chrono::milliseconds kMediaTimeout{30'000};
  // Attempts to open a message that arrived sealed before the keys were known: before attempt
  // k, wait k × this (about 2, 6, 12 and 20 s after arrival).
  static constexpr std::chrono::milliseconds kDecryptRetryStep{2'000};
  static constexpr int kDecryptAttempts = 4;
  // After "SIGNATURE_REQUIRED": the pauses around the one reconnection.
  static constexpr std::chrono::milliseconds kResignPause{300};
  static constexpr std::chrono::milliseconds kResignSettle{500};

  static inline const QString kBlockedText =
      QStringLiteral("You have blocked this contact. Unblock them to send messages.");

  ConversationLogic(QString ownId, QString peerId, ConversationNet net = ConversationNet::relay(),
                    QObject* parent = nullptr);
  // Keeps the compose text as the draft and tells the app no conversation is open.
  ~ConversationLogic() override;

  // Listens to the connection's streams, loads the thread and the draft, renews the outbox's
  // presence watches. Once.
  void start();

  QString ownId() const { return _ownId; }
  QString peerId() const { return _peerId; }
  QString conversationId() const { return _conversationId; }
  const std::vector<sdk::LocalMessage>& messages() const { return _messages; }
  bool loading() const { return _loading; }
  bool sending() const { return _sending; }
  bool recording() const { return _recording; }
  bool blocked() const { return _blocked; }
  const std::optional<sdk::Contact>& contact() const { return _contact; }
  // The palm name the node gave, the cached one, else the contact's label or nickname.
  QString displayName() const;
  QString shortPeerId() const;

  QString composeText() const { return _composeText; }
  // Every edit is kept as the draft (written after a short quiet).
  void setComposeText(const QString& text);
  void setRecording(bool on);

  // ---- sending
  QCoro::Task<void> send();
  // A picked or recorded file. One over what the node can carry is refused with a notice that
  // states the limit; nothing is stored or queued for it.
  QCoro::Task<void> sendMedia(sdk::MediaResult media);
  // The largest file that can be sent as `media`.
  qint64 mediaLimit(const sdk::MediaResult& media) const;
  // Opens the picker for `source` (a system dialog meanwhile) and sends what was picked.
  QCoro::Task<void> attach(MediaSource source);

  // ---- the conversation as a whole
  QCoro::Task<void> blockContact();
  QCoro::Task<void> unblockContact();
  // Deletes the thread from this device (the caller has asked first).
  QCoro::Task<void> clearConversation();

  // ---- reactions (the chips change when the node's update arrives)
  QCoro::Task<void> toggleReaction(QString messageId, QString emoji);

  // ---- what arrives (the streams call these; public for tests)
  QCoro::Task<void> handleIncomingMessage(json::Json frame);
  void onReadReceipt(const json::Json& receipt);
  void onReactionUpdate(const json::Json& update);
  void onCitizenOnline(const QString& citizenId);
  QCoro::Task<void> loadThread();

 Q_SIGNALS:
  // Anything shown changed (flags, name, contact).
  void changed();
  // The thread was replaced (a load or a clear).
  void threadReset();
  void messageAppended(int index);
  void messageChanged(int index);
  void composeTextSet(const QString& text);
  // A file over the limit: the refusal, stating the limit.
  void mediaRefused(const QString& text);
  void notice(const QString& text, mox::screens::ConversationLogic::Tone tone,
              std::chrono::milliseconds duration);

 private:
  QCoro::Task<void> _initThread();
  QCoro::Task<void> _dispatchToRelay(QString contentType, QString payload, QString messageId,
                                     std::chrono::milliseconds timeout, bool isRetry = false);
  // Seals `plainPayload` for the peer, keeps the message (queued for the outbox while the peer
  // has no key) and hands it to the node. `onKept` runs once the message is kept, before it
  // travels; nothing is kept when it cannot be sealed (a notice says why).
  QCoro::Task<void> _sendSealed(QString contentType, QString plainPayload, QString shownContent,
                                QString preview, QString messageId,
                                std::chrono::milliseconds timeout, std::function<void()> onKept);
  QCoro::Task<void> _retryDecrypt(QString id, QString envelope, QString sender);
  QCoro::Task<std::optional<QString>> _open(QString envelope, QString sender);
  // A media message whose opened payload still carries the file: written to the media folder
  // and the message's text becomes the file's path.
  QCoro::Task<void> _keepMediaFile(QString id);
  void _setStatus(const QString& id, const QString& status, std::optional<qint64> deliveredAt,
                  std::optional<qint64> readAt = std::nullopt);
  void _append(sdk::LocalMessage message);
  int _indexOf(const QString& id) const;
  void _say(const QString& text, Tone tone, std::chrono::milliseconds duration);

  const QString _ownId;
  const QString _peerId;
  const QString _conversationId;
  ConversationNet _net;
  // False from the destructor on: coroutines still running check it after every wait.
  platform::Lifeline _lifeline;
  bool _started = false;

  std::vector<sdk::LocalMessage> _messages;
  bool _loading = true;
  bool _sending = false;
  bool _recording = false;
  bool _blocked = false;
  std::optional<sdk::Contact> _contact;
  QString _peerPalmName;
  QString _composeText;
};

}  // namespace mox::screens
