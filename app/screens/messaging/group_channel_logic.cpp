/*
 * Keeps the message list of one group in step with three sources: the history the node returns,
 * the frames it pushes, and the messages sent from here. `start` connects the push stream and
 * loads the history, while `onPushed` and `send` append to the list. Messages are matched by
 * `msg_id` through _indexOf, so that a known id is not listed twice. The object can be gone when
 * an await ends, so loadHistory and send test a lifeline token before they touch members again.
 */
#include "messaging/group_channel_logic.h"

#include <QDateTime>

#include <algorithm>

#include "common/crypto/crypto.h"
#include "messaging/busy_flag.h"
#include "messaging/hub_logic.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "relay/relay_connector.h"
#include "ui_kit/format.h"
#include "ui_kit/node_words.h"

namespace mox::screens {

using json::Json;

GroupChannelLogic::GroupChannelLogic(QString ownId, QString groupId, QString groupName,
                                     qint64 memberCount, HubNet net, QObject* parent)
    : QObject(parent),
      _ownId(std::move(ownId)),
      _groupId(std::move(groupId)),
      _groupName(std::move(groupName)),
      _memberCount(memberCount),
      _net(std::move(net)) {}

GroupChannelLogic::~GroupChannelLogic() {
  // From here on the tokens held by loadHistory and send test false, so they return without
  // touching the object.
  _lifeline.end();
}

void GroupChannelLogic::start() {
  if (_started) return;
  _started = true;
  // Connected before the history is asked for, so a message pushed during the load is received and
  // then merged by loadHistory.
  connect(&sdk::RelayConnector::streams(), &sdk::RelayStreams::groupMessageStream, this,
          [this](const Json& frame) { onPushed(frame); });
  platform::Background::detach(loadHistory(), "GROUPS");
}

bool GroupChannelLogic::isOwnMessage(const Json& message) const {
  return textOf(message, "sender_id") == _ownId;
}

QString GroupChannelLogic::shortenId(const QString& id) {
  return ui::fmt::idGroup(id);
}

QString GroupChannelLogic::senderName(const QString& id) const {
  const QString palm = _net.cachedPalmName ? _net.cachedPalmName(id) : QString();
  return palm.isEmpty() ? shortenId(id) : palm;
}

QString GroupChannelLogic::formatTime(const Json& message) {
  const auto ts = json::optDouble(message, "ts");
  if (!ts) return {};
  // `ts` is in milliseconds: 3600000 is 01:00 UTC and gives "03:00" where local time is two hours
  // ahead.
  return QDateTime::fromMSecsSinceEpoch(qint64(*ts)).toLocalTime().toString(QStringLiteral("HH:mm"));
}

QString GroupChannelLogic::newMessageId(qint64 nowMs, const QString& ownId) {
  // The node keeps one message per id and takes a repeated id for a resend: two messages of one
  // millisecond (or of two devices of one citizen) must not share it.
  return QStringLiteral("GM-") + QString::number(nowMs) + QLatin1Char('-') + ownId.mid(4, 4) +
         QLatin1Char('-') + QString::fromStdString(crypto::randomHex(2)).toUpper();
}

QCoro::Task<void> GroupChannelLogic::loadHistory() {
  const auto alive = _lifeline.token();
  _loading = true;
  _loadError.clear();
  Q_EMIT changed();
  std::optional<std::vector<Json>> history;
  bool failed = false;
  try {
    auto reading = _net.groupHistory(_groupId);
    history = co_await std::move(reading);
  } catch (const std::exception& error) {
    platform::diagLine(QStringLiteral("[GROUPS] History failed: ") +
                       QString::fromUtf8(error.what()));
    failed = true;
  }
  if (!alive) co_return;
  _loading = false;
  if (failed) {
    _loadError = kLoadError;
  } else {
    // The node answers newest first.
    auto loaded = history.value_or(std::vector<Json>{});
    std::reverse(loaded.begin(), loaded.end());
    // What was pushed or sent while the history travelled is kept when the history does not
    // hold it yet: the answer may have left the node before it.
    std::swap(_messages, loaded);
    // After the swap `loaded` holds the old list. With a history of 1, 2, 3 and an old list of 3,
    // 4, message 3 is found and dropped, 4 is appended, and the result is 1, 2, 3, 4. An old entry
    // without an id is dropped too, as it cannot be matched.
    for (auto& message : loaded) {
      const QString id = textOf(message, "msg_id");
      if (!id.isEmpty() && _indexOf(id) < 0) _messages.push_back(std::move(message));
    }
  }
  Q_EMIT changed();
  Q_EMIT messagesReset();
}

void GroupChannelLogic::onPushed(const Json& frame) {
  if (textOf(frame, "group_id") != _groupId) return;
  // Skips an id that is already listed, as an own message would be if it were pushed back here. A
  // frame without an id counts as new.
  if (_indexOf(textOf(frame, "msg_id")) >= 0) return;
  _messages.push_back(frame);
  Q_EMIT changed();
  Q_EMIT messageAppended(int(_messages.size()) - 1);
}

QCoro::Task<void> GroupChannelLogic::send(QString typed) {
  const QString text = typed.trimmed();
  if (text.isEmpty() || _sending) co_return;
  const auto alive = _lifeline.token();
  const auto busy = busyWhile(_sending, alive, [this] { Q_EMIT changed(); });
  Q_EMIT sendStarted();
  const qint64 now = platform::Clock::nowMs();
  const QString id = newMessageId(now, _ownId);
  // Listed before the node is asked, so the text shows at once. The id made above is what ties the
  // answer to this entry afterwards.
  _messages.push_back(Json{{"msg_id", id.toStdString()},
                           {"group_id", _groupId.toStdString()},
                           {"sender_id", _ownId.toStdString()},
                           {"content", text.toStdString()},
                           {"media_type", "text"},
                           {"ts", now},
                           {"_pending", true}});
  Q_EMIT messageAppended(int(_messages.size()) - 1);

  std::optional<Json> ack;
  bool failed = false;
  try {
    auto sending = _net.sendGroupMessage(text, _groupId, id);
    ack = co_await std::move(sending);
  } catch (const std::exception& error) {
    platform::diagLine(QStringLiteral("[GROUPS] Send failed: ") + QString::fromUtf8(error.what()));
    failed = true;
  }
  if (!alive) co_return;
  // The list may have grown or been replaced during the await, so the entry is looked up by id
  // again; an index or reference from before could point elsewhere.
  const int at = _indexOf(id);
  if (at < 0) co_return;  // replaced by a history load meanwhile
  Json& message = _messages[size_t(at)];
  message["_pending"] = false;
  // An acknowledgement without a status counts as "sent". No acknowledgement leaves the status
  // empty, and the !ack test below marks the error.
  const std::string status = ack ? json::getString(*ack, "status", "sent") : std::string();
  if (ack) message["status"] = status;
  // Refused or unanswered: the error mark, not a tick.
  if (failed || !ack || status == "error") message["_error"] = true;
  Q_EMIT messageChanged(at);
}

// Uses nothing of the object after the await, so unlike `send` it takes no lifeline token. The
// outcomes are tried in order: exception text, no reply, success, then the node's own error or
// "refused". An exception with an empty text ends up as "no answer from the node", since `reply`
// is still unset.
QCoro::Task<std::optional<QString>> GroupChannelLogic::addMember(QString typed) {
  const QString id = typed.trimmed().toUpper();
  std::optional<Json> reply;
  QString thrown;
  try {
    auto adding = _net.addGroupMember(_groupId, id);
    reply = co_await std::move(adding);
  } catch (const std::exception& error) {
    thrown = QString::fromUtf8(error.what());
  }
  if (!thrown.isEmpty()) co_return thrown;
  if (!reply) co_return QStringLiteral("no answer from the node");
  if (json::getBool(*reply, "success")) co_return std::nullopt;
  const QString error = textOf(*reply, "error");
  co_return error.isEmpty() ? QStringLiteral("refused") : ui::nodeWords(error);
}

QCoro::Task<void> GroupChannelLogic::leave() {
  auto leaving = _net.leaveGroup(_groupId);
  co_await std::move(leaving);
}

int GroupChannelLogic::_indexOf(const QString& msgId) const {
  if (msgId.isEmpty()) return -1;
  for (size_t i = 0; i < _messages.size(); ++i) {
    if (textOf(_messages[i], "msg_id") == msgId) return int(i);
  }
  return -1;
}

}  // namespace mox::screens
