#pragma once
// The negotiation chat of one order and the seller's inbox of buyers, as the contents of the UI
// kit's bottom sheet on the darkest navy.
//
// The chat is a desktop messenger: Enter sends, Shift+Enter breaks the line, the input empties
// only once a send has started, and the newest message stays in view. Offers and acceptances
// are cards; the buyer's "Fill at agreed terms" stands over the input once both sides agreed.
//
// On a narrow window choosing a buyer in the inbox closes it and opens that buyer's thread; on
// a wide one the inbox and the open thread stand side by side in one sheet.

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "exchange/negotiation_logic.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace mox::ui {
class BusyButton;
class BusyIndicator;
class Chip;
class EmptyView;
class ErrorBanner;
class Sheet;
}  // namespace mox::ui

namespace mox::screens::exchange {

// The sheets' share of the window's height and the width from which the inbox shows the thread
// beside it.
inline constexpr double kChatHeight = 0.7;
inline constexpr double kInboxHeight = 0.72;
inline constexpr int kSideBySideFrom = 1100;

class ChatPanel : public QWidget {
  Q_OBJECT
 public:
  // Takes `logic` as its child and starts it.
  explicit ChatPanel(ExchangeChatLogic* logic, QWidget* parent = nullptr);

  ExchangeChatLogic* logic() const { return _logic; }
  QPlainTextEdit* input() const { return _input; }
  QPushButton* sendButton() const { return _sendButton; }
  QPushButton* offerButton() const { return _offer; }
  ui::BusyButton* fillButton() const { return _fill; }
  QScrollArea* messageList() const { return _scroll; }
  // Asks for a price in a small dialog and offers it.
  void promptOffer();

  // The chat of `args` over the screen that holds `over`, alone in its sheet.
  static ui::Sheet* open(QWidget* over, ChatArgs args, ExchangeServices services);

 Q_SIGNALS:
  // Filled at the agreed price: the sheet closes.
  void closeRequested();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _refresh();
  void _rebuildMessages();
  QWidget* _entry(const Json& message, QWidget* parent);
  QWidget* _bubble(const Json& message, QWidget* parent);
  QWidget* _offerCard(const Json& message, double price, QWidget* parent);
  QWidget* _acceptCard(const Json& message, double price, QWidget* parent);
  void _sendTyped();
  void _scrollToEnd(bool animated);
  int _bubbleWidth() const;
  // Keeps an entry to its share of the width, a short message on one line.
  void _fitEntry(QWidget* entry) const;

  ExchangeChatLogic* _logic;
  QStackedWidget* _body = nullptr;
  QLabel* _emptyTitle = nullptr;
  QLabel* _emptyHint = nullptr;
  ui::ErrorBanner* _error = nullptr;
  QScrollArea* _scroll = nullptr;
  QWidget* _rows = nullptr;
  QVBoxLayout* _rowsColumn = nullptr;
  QFrame* _alert = nullptr;
  QLabel* _alertText = nullptr;
  QTimer _alertTimer;
  ui::BusyButton* _fill = nullptr;
  QPushButton* _offer = nullptr;
  QPlainTextEdit* _input = nullptr;
  QPushButton* _sendButton = nullptr;
  ui::BusyIndicator* _sending = nullptr;
  // What the list was last built from.
  std::vector<Json> _shownMessages;
  std::optional<double> _shownAgreed;
  bool _shownSending = false;
  bool _built = false;
  bool _followEnd = true;
  QPointer<QPropertyAnimation> _glide;
};

class InboxPanel : public QWidget {
  Q_OBJECT
 public:
  explicit InboxPanel(SellerInboxLogic* logic, QWidget* parent = nullptr);
  SellerInboxLogic* logic() const { return _logic; }
  // The thread shown beside the inbox (wide), drawn as chosen.
  void setChosen(const QString& buyerId);

  static ui::Sheet* open(QWidget* over, ExchangeLogic* market, const QString& orderId);

 Q_SIGNALS:
  void threadChosen(const QString& buyerId);

 private:
  void _refresh();
  QWidget* _threadCard(const ThreadView& view, QWidget* parent);

  SellerInboxLogic* _logic;
  ui::Chip* _unread = nullptr;
  QStackedWidget* _body = nullptr;
  ui::EmptyView* _empty = nullptr;
  ui::ErrorBanner* _error = nullptr;
  QWidget* _rows = nullptr;
  QVBoxLayout* _rowsColumn = nullptr;
  QString _chosen;
};

// The inbox and the chosen buyer's thread side by side.
class NegotiationPanel : public QWidget {
  Q_OBJECT
 public:
  NegotiationPanel(InboxPanel* inbox, ChatArgs args, ExchangeServices services,
                   QWidget* parent = nullptr);
  InboxPanel* inbox() const { return _inbox; }
  ChatPanel* chat() const { return _chat; }
  void openThread(const QString& buyerId);

 private:
  InboxPanel* _inbox;
  ChatArgs _args;
  ExchangeServices _services;
  QStackedWidget* _side = nullptr;
  QPointer<ChatPanel> _chat;
};

}  // namespace mox::screens::exchange
