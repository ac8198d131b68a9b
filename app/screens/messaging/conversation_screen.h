#pragma once
// The one-to-one conversation page: the app bar (the peer's name over the short ID, Send MOX,
// and the menu with Copy ID, Block or Unblock and Clear conversation), the blocked banner, the
// thread of bubbles, and the compose bar (attach, the text, the microphone, send) that the voice
// recorder replaces in recording mode. Opened with the own ID and the peer's ID; everything
// else comes from the messaging database and the node.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

#include "messaging/conversation_logic.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace mox::ui {
class BusyIndicator;
class ElidedLabel;
class Sheet;
}  // namespace mox::ui

namespace mox::screens {

class MessageBubble;

class MoxLinkScreen : public QWidget {
  Q_OBJECT
 public:
  MoxLinkScreen(const QString& ownId, const QString& peerId,
                ConversationNet net = ConversationNet::relay(), QWidget* parent = nullptr);
  ~MoxLinkScreen() override;

  ConversationLogic* logic() const { return _logic; }
  // Opens a page over the conversation (a viewer, Send MOX): the nearest page stack by default.
  void setPagePusher(std::function<void(QWidget*)> push) { _push = std::move(push); }
  // What "Send MOX" opens for the peer; without one the button is hidden.
  void setSendMox(std::function<QWidget*(const QString& peerId)> page);

  std::vector<MessageBubble*> bubbles() const;
  QPlainTextEdit* input() const { return _input; }

  // The menu's actions, by their values: "copy_id", "block", "unblock", "clear".
  void choose(const QString& value);
  void showAttachmentOptions();
  void showReactionPicker(const QString& messageId);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* _buildAppBar();
  QWidget* _buildBlockedBanner();
  QWidget* _buildComposeBar();
  void _refresh();
  void _rebuildThread();
  void _addBubble(int index);
  void _replaceBubble(int index);
  MessageBubble* _makeBubble(int index);
  void _scrollToEnd(int durationMs);
  void _open(QWidget* page);
  QCoro::Task<void> _clearConversation();

  ConversationLogic* _logic = nullptr;
  std::function<void(QWidget*)> _push;
  std::function<QWidget*(const QString&)> _sendMoxPage;

  ui::ElidedLabel* _title = nullptr;
  QLabel* _subtitle = nullptr;
  QPushButton* _sendMoxButton = nullptr;
  QWidget* _blockedBanner = nullptr;
  QStackedWidget* _body = nullptr;  // loading, empty, thread
  QLabel* _hello = nullptr;
  QScrollArea* _scroll = nullptr;
  bool _atEnd = true;  // the reader is at the newest message
  QVBoxLayout* _thread = nullptr;
  QStackedWidget* _bottom = nullptr;  // compose bar, recorder
  QWidget* _recorder = nullptr;
  QPushButton* _attachButton = nullptr;
  QPlainTextEdit* _input = nullptr;
  QPushButton* _micButton = nullptr;
  QStackedWidget* _sendSlot = nullptr;
  QPushButton* _sendButton = nullptr;
  QTimer* _micPress = nullptr;
  bool _attachmentMenuOpen = false;
  bool _settingText = false;
};

}  // namespace mox::screens
