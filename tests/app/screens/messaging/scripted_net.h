#pragma once
// The conversation tests' two citizens, and the node as a test scripts it: replies to
// MESSAGE_SEND in order, the peer's published key, and a record of what it was given.

#include <QStringList>

#include <optional>
#include <stdexcept>
#include <vector>

#include "common/json/json.h"
#include "messaging/conversation_logic.h"

namespace mox::screens::testing {

using json::Json;

const QString kOwn = QStringLiteral("MOX-AAAAAAAAAAAAAAAA");
const QString kPeer = QStringLiteral("MOX-BBBBBBBBBBBBBBBB");
const QString kOther = QStringLiteral("MOX-CCCCCCCCCCCCCCCC");

struct ScriptedNode {
  std::vector<std::optional<Json>> replies;  // nothing: no reply in time
  std::vector<Json> sent;
  std::vector<Json> receipts;
  QStringList reactions;
  int connects = 0;
  int disconnects = 0;
  bool connected = true;
  std::optional<QString> peerKey;
  // The pickers: what they give (nothing: cancelled), where they were asked to pick from, and
  // every opening and closing of their dialog.
  std::optional<sdk::MediaResult> picked;
  bool pickerFails = false;
  std::vector<MediaSource> pickedFrom;
  std::vector<bool> dialogs;

  ConversationNet net() {
    ConversationNet n;
    n.isConnected = [this] { return connected; };
    n.connect = [this]() -> QCoro::Task<bool> {
      ++connects;
      connected = true;
      co_return true;
    };
    n.disconnect = [this]() -> QCoro::Task<void> {
      ++disconnects;
      connected = false;
      co_return;
    };
    n.sendMessage = [this](Json frame, std::chrono::milliseconds) -> QCoro::Task<std::optional<Json>> {
      sent.push_back(frame);
      if (replies.empty()) co_return std::nullopt;
      auto reply = replies.front();
      replies.erase(replies.begin());
      if (reply) (*reply)["message_id"] = frame["message_id"];
      co_return reply;
    };
    n.sendReadReceipt = [this](QString sender, QString id, qint64 at) {
      receipts.push_back(Json{{"from_quendal_id", sender.toStdString()},
                              {"message_id", id.toStdString()},
                              {"read_at", at}});
      return true;
    };
    n.lookupMessagingKey = [this](QString id) -> QCoro::Task<std::optional<QString>> {
      co_return id == kPeer ? peerKey : std::nullopt;
    };
    n.react = [this](QString, QString emoji, QString, QString) -> QCoro::Task<bool> {
      reactions << QStringLiteral("+") + emoji;
      co_return true;
    };
    n.unreact = [this](QString emoji, QString, QString) -> QCoro::Task<bool> {
      reactions << QStringLiteral("-") + emoji;
      co_return true;
    };
    n.pickMedia = [this](MediaSource source) -> QCoro::Task<std::optional<sdk::MediaResult>> {
      pickedFrom.push_back(source);
      if (pickerFails) throw std::runtime_error("no picker");
      co_return picked;
    };
    n.externalActivityOpen = [this](bool open) { dialogs.push_back(open); };
    return n;
  }
};

}  // namespace mox::screens::testing
