/*
 * Turns the fields of a stored message into what the chat shows: an age, a tick, a file name, a
 * chip label, the text or the source of a picture. The functions share no changing state and can
 * be called in any order. Only existingFile, and pictureSource through it, looks at the disk.
 */
#include "messaging/message_view.h"

#include <QFileInfo>
#include <QRegularExpression>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "messaging/message_encryptor.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::chat {

using sdk::LocalMessage;

QString relativeTime(qint64 sentAtMs, qint64 nowMs) {
  // Whole units, rounded down: 59 seconds is "just now", 3599 is "59m ago" and 7199 is "1h ago". A
  // sending time ahead of nowMs gives a negative number and so reads "just now".
  const qint64 seconds = (nowMs - sentAtMs) / 1000;
  if (seconds < 60) return QStringLiteral("just now");
  if (seconds < 3600) return QString::number(seconds / 60) + QStringLiteral("m ago");
  if (seconds < 86400) return QString::number(seconds / 3600) + QStringLiteral("h ago");
  return QString::number(seconds / 86400) + QStringLiteral("d ago");
}

QString shortenedId(const QString& id) {
  // 18 is the 12 leading plus the 6 trailing characters kept below, so a shorter id would have
  // them overlap.
  if (id.size() <= 18) return id;
  return id.left(12) + QStringLiteral("…") + id.right(6);
}

QString generateId() {
  return QString::fromStdString(crypto::randomHex(16));
}

std::optional<Tick> statusTick(const QString& status) {
  using namespace ui;
  if (status == QLatin1String("sending")) return Tick{QStringLiteral("schedule"), colors::textFaint};
  if (status == QLatin1String("relayed") || status == QLatin1String("sent")) {
    return Tick{QStringLiteral("done"), colors::textSecondary};
  }
  if (status == QLatin1String("delivered")) return Tick{QStringLiteral("done_all"), colors::text};
  if (status == QLatin1String("read")) return Tick{QStringLiteral("done_all"), colors::teal};
  if (status == QLatin1String("offline")) return Tick{QStringLiteral("schedule"), colors::amber};
  if (status == QLatin1String("queued")) return Tick{QStringLiteral("schedule"), colors::gold};
  if (status == QLatin1String("failed")) return Tick{QStringLiteral("error"), colors::red};
  // An unknown status has no tick, so a new one needs its own line above to be seen.
  return std::nullopt;
}

QString fileName(const std::optional<QString>& path) {
  if (!path || path->isEmpty()) return QStringLiteral("File");
  // Without a slash lastIndexOf gives -1, so the cut starts at 0 and the whole text is kept.
  return path->mid(path->lastIndexOf(QLatin1Char('/')) + 1);
}

QString reactionLabel(const QString& emoji, int count) {
  return count > 1 ? emoji + QLatin1Char(' ') + QString::number(count) : emoji;
}

bool reactedWith(const sdk::Reactions& reactions, const QString& emoji, const QString& ownId) {
  auto it = reactions.constFind(emoji);
  return it != reactions.constEnd() && it->contains(ownId);
}

bool isPlainName(const QString& id) {
  static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]+$"));
  return plain.match(id).hasMatch();
}

BubbleText bubbleText(const LocalMessage& message) {
  const QString text = message.decryptedContent.value_or(message.encryptedContent);
  // The test runs on whichever text was chosen, so decrypted content that is itself still an
  // envelope is shown as locked too.
  if (sdk::MessageEncryptor::isEncryptedEnvelope(text.toStdString())) return {kLockedText, true};
  return {text, false};
}

std::optional<QString> existingFile(const std::optional<QString>& path) {
  if (!path || path->isEmpty() || !QFileInfo(*path).isFile()) return std::nullopt;
  return path;
}

namespace {
// The bytes of a media payload's `data`, when `text` is such a payload.
QByteArray payloadBytes(const QString& text) {
  const auto parsed = json::parse(text.toStdString());
  // Each failed step ends in empty bytes, which pictureSource takes as "no payload here" and not
  // as an error.
  if (!parsed || !parsed->is_object()) return {};
  auto data = parsed->find("data");
  if (data == parsed->end() || !data->is_string()) return {};
  const auto bytes = crypto::base64Decode(data->get<std::string>());
  if (!bytes) return {};
  // This constructor copies, which is needed because the decoded buffer ends with the function.
  return QByteArray(reinterpret_cast<const char*>(bytes->data()), qsizetype(bytes->size()));
}
}  // namespace

PictureSource pictureSource(const LocalMessage& message) {
  if (auto file = existingFile(message.decryptedContent)) return {*file, {}};
  // A received picture whose file is gone (or was never written) is drawn from its payload:
  // the opened payload of a sealed message, or a plain payload as it came.
  if (message.decryptedContent) {
    if (QByteArray bytes = payloadBytes(*message.decryptedContent); !bytes.isEmpty()) {
      return {{}, bytes};
    }
  }
  // The last resort may be empty as well; the bubble then has neither file nor bytes and shows its
  // error box.
  return {{}, payloadBytes(message.encryptedContent)};
}

}  // namespace mox::screens::chat
