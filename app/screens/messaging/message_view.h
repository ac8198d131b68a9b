#pragma once
// What a conversation shows of a message, as plain rules the bubbles, the app bar and the tests
// share: ages, delivery ticks, short IDs, file names, reaction chips, which picture to draw.

#include <QByteArray>
#include <QColor>
#include <QString>
#include <QStringList>

#include <array>
#include <optional>

#include "messaging/contact_records.h"

namespace mox::screens {

namespace chat {

// The six reactions the node accepts, in the picker's order.
inline const std::array<QString, 6> kReactionEmoji = {
    QStringLiteral("\U0001F44D"), QStringLiteral("\u2764\uFE0F"), QStringLiteral("\U0001F602"),
    QStringLiteral("\U0001F62E"), QStringLiteral("\U0001F622"), QStringLiteral("\U0001F525")};

inline const QString kLockedText = QStringLiteral("🔒 Encrypted — syncing…");

// "just now", "5m ago", "3h ago", "2d ago" (whole units, rounded down; the future is "just now").
QString relativeTime(qint64 sentAtMs, qint64 nowMs);

// The ID itself up to 18 characters, else its first 12, "…" and its last 6.
QString shortenedId(const QString& id);

// A 32-character lower-case hex id from 16 secure random bytes.
QString generateId();

// The delivery tick of an own message: a glyph of the icon font and its colour; nothing for a
// status without one.
struct Tick {
  QString icon;
  QColor color;
};
std::optional<Tick> statusTick(const QString& status);

// A file message's name: what follows the last "/" of its path, or "File" without one.
QString fileName(const std::optional<QString>& path);

// "👍" for one citizen, "👍 2" for two or more.
QString reactionLabel(const QString& emoji, int count);

// Whether the citizen `ownId` chose `emoji` on the message.
bool reactedWith(const sdk::Reactions& reactions, const QString& emoji, const QString& ownId);

// An id that can name a file in the media folder: letters, digits, "_" and "-" only.
bool isPlainName(const QString& id);

// The text a text bubble shows: the opened text, else the stored payload; a payload that is
// still sealed shows the lock text.
struct BubbleText {
  QString text;
  bool locked = false;
};
BubbleText bubbleText(const sdk::LocalMessage& message);

// Where a picture comes from: a file on this device, else bytes carried in its payload (opened
// or plain), else nothing.
struct PictureSource {
  QString file;
  QByteArray bytes;
  bool available() const { return !file.isEmpty() || !bytes.isEmpty(); }
};
PictureSource pictureSource(const sdk::LocalMessage& message);

// The local file of a media message, when it exists.
std::optional<QString> existingFile(const std::optional<QString>& path);

}  // namespace chat

}  // namespace mox::screens
