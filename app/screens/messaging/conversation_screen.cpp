/*
 * Draws a one-to-one conversation and turns taps and typing into calls on ConversationLogic, which
 * holds the state. Asynchronous calls run detached, and their results come back as signals that
 * refresh the page, touch a single bubble or rebuild the thread. _refresh() reads the state from
 * _logic anew and picks the visible page of the stacked widgets, so the handlers pass it nothing.
 * The thread layout mirrors _logic->messages() by index behind one leading stretch, and adding or
 * replacing a bubble relies on that offset. Viewers and the Send MOX page go through _open().
 */
#include "messaging/conversation_screen.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "messaging/audio_player.h"
#include "messaging/hub_widgets.h"
#include "messaging/media_viewers.h"
#include "messaging/message_bubble.h"
#include "messaging/message_view.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "ui_kit/banner.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/compose_input.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"
#include "ui_kit/notice.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;
using Tone = ConversationLogic::Tone;

namespace {

constexpr int kMaxInputLines = 4;
// How long the microphone must be held before recording starts; a shorter press does nothing.
constexpr std::chrono::milliseconds kMicLongPress{500};


// Tones other than success and error, including any added later, are shown as info.
Notice::Kind kindOf(Tone tone) {
  switch (tone) {
    case Tone::success:
      return Notice::Kind::success;
    case Tone::error:
      return Notice::Kind::error;
    default:
      return Notice::Kind::info;
  }
}

}  // namespace

// Every widget is built before the logic's signals are connected, because _refresh() uses the
// title, banner, stacks and attach button without null checks.
MoxLinkScreen::MoxLinkScreen(const QString& ownId, const QString& peerId, ConversationNet net,
                             QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("moxLinkScreen"));
  _logic = new ConversationLogic(ownId, peerId, std::move(net), this);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(_buildAppBar());
  _blockedBanner = _buildBlockedBanner();
  column->addWidget(_blockedBanner);

  // The order of the addWidget calls fixes the page numbers that _refresh() selects: 0 is the busy
  // indicator, 1 the greeting, 2 the thread.
  _body = new QStackedWidget(this);
  auto* waiting = new QWidget(_body);
  auto* waitingColumn = new QVBoxLayout(waiting);
  waitingColumn->addStretch();
  auto* busy = new BusyIndicator(waiting);
  busy->setObjectName(QStringLiteral("threadLoading"));
  waitingColumn->addWidget(busy, 0, Qt::AlignHCenter);
  waitingColumn->addStretch();
  _body->addWidget(waiting);
  _hello = new QLabel(_body);
  _hello->setObjectName(QStringLiteral("threadEmpty"));
  // The greeting contains the peer's display name, so plain text keeps markup characters in a name
  // from being rendered as rich text.
  _hello->setTextFormat(Qt::PlainText);
  _hello->setAlignment(Qt::AlignCenter);
  _hello->setWordWrap(true);
  Theme::setRole(_hello, TextRole::secondary);
  _body->addWidget(_hello);
  _scroll = new QScrollArea(_body);
  _scroll->setObjectName(QStringLiteral("thread"));
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A reader at the newest message stays there when the view shrinks (a compose box growing
  // with a long draft, a smaller window) instead of having the last bubbles slide under it.
  QScrollBar* bar = _scroll->verticalScrollBar();
  // Remembers whether the last move of the bar ended at the bottom. The range handler below needs
  // this answer from before the range changed, since afterwards the old value no longer equals the
  // new maximum.
  connect(bar, &QScrollBar::valueChanged, this,
          [this, bar](int value) { _atEnd = value >= bar->maximum(); });
  // For example, at value 500 of 500 _atEnd is true; when the view loses 60 pixels the maximum
  // becomes 560 and the bar follows to 560. A reader at 300 of 500 has _atEnd false and stays at
  // 300.
  connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
    if (_atEnd) bar->setValue(maximum);
  });
  // Created without a parent because setWidget() below hands it to the scroll area, which then
  // owns it.
  auto* threadPage = new QWidget;
  threadPage->setObjectName(QStringLiteral("threadPage"));
  _thread = new QVBoxLayout(threadPage);
  _thread->setContentsMargins(0, space::sm, 0, space::sm);
  _thread->setSpacing(space::xxs);
  _thread->addStretch();  // a short thread sits at the bottom, near the compose bar
  _scroll->setWidget(threadPage);
  _body->addWidget(_scroll);
  column->addWidget(_body, 1);

  _bottom = new QStackedWidget(this);
  _bottom->addWidget(_buildComposeBar());
  column->addWidget(_bottom);

  connect(_logic, &ConversationLogic::changed, this, [this] { _refresh(); });
  // The whole list was replaced, so the jump to the end is immediate; gliding through a freshly
  // loaded thread would show it passing by.
  connect(_logic, &ConversationLogic::threadReset, this, [this] {
    _rebuildThread();
    _scrollToEnd(0);
  });
  // The bubble goes in first, then _refresh() switches from the greeting to the thread if this was
  // the first message, and the glide comes last because it needs the new height.
  connect(_logic, &ConversationLogic::messageAppended, this, [this](int index) {
    _addBubble(index);
    _refresh();
    _scrollToEnd(300);
  });
  connect(_logic, &ConversationLogic::messageChanged, this,
          [this](int index) { _replaceBubble(index); });
  // setPlainText() emits textChanged before it returns. The flag tells the input's handler that
  // this text came from the logic, so it is not sent back through setComposeText().
  connect(_logic, &ConversationLogic::composeTextSet, this, [this](const QString& text) {
    _settingText = true;
    _input->setPlainText(text);
    _settingText = false;
  });
  connect(_logic, &ConversationLogic::notice, this,
          [this](const QString& text, Tone tone, std::chrono::milliseconds duration) {
            Notice::show(this, text, duration, kindOf(tone));
          });
  connect(_logic, &ConversationLogic::mediaRefused, this, [this](const QString& text) {
    Dialog::Options options;
    options.title = QStringLiteral("Large File");
    options.text = text;
    Dialog::open(this, options);
  });
  // Shows the logic's initial state at once. start() comes last so that whatever it emits finds
  // finished widgets and connected handlers.
  _refresh();
  _logic->start();
}

MoxLinkScreen::~MoxLinkScreen() = default;

// Passing an empty function hides the button again, so the visible button and a callable page
// factory go together.
void MoxLinkScreen::setSendMox(std::function<QWidget*(const QString&)> page) {
  _sendMoxPage = std::move(page);
  _sendMoxButton->setVisible(bool(_sendMoxPage));
}

// ---- app bar and banner

QWidget* MoxLinkScreen::_buildAppBar() {
  const auto top = hub::pageBar(this, QStringLiteral("moxLinkBar"), QStringLiteral("moxLinkTitle"),
                                QStringLiteral("moxLinkPeerId"));
  QWidget* bar = top.bar;
  QHBoxLayout* row = top.row;
  _title = top.title;
  _subtitle = top.subtitle;
  _subtitle->setFont(Theme::monoFont(type::caption));
  _subtitle->show();
  _sendMoxButton = iconButton(bar, QStringLiteral("account_balance_wallet"),
                              QStringLiteral("moxLinkSendMox"), QStringLiteral("Send MOX"));
  // Stays hidden until setSendMox() supplies a page to open.
  _sendMoxButton->setVisible(false);
  // The page is made anew on each click, for the peer of this conversation, and _open() drops a
  // null result.
  connect(_sendMoxButton, &QPushButton::clicked, this, [this] {
    if (_sendMoxPage) _open(_sendMoxPage(_logic->peerId()));
  });
  row->addWidget(_sendMoxButton);
  auto* menu = iconButton(bar, QStringLiteral("more_vert"), QStringLiteral("moxLinkMenu"),
                          QStringLiteral("More"));
  // The menu is built per click rather than kept, so its Block or Unblock entry matches the state
  // at that moment.
  connect(menu, &QPushButton::clicked, this, [this, menu] {
    auto* popup = new QMenu(this);
    // popup() below returns while the menu is still open, so the menu lives on the heap and
    // deletes itself when it closes.
    popup->setAttribute(Qt::WA_DeleteOnClose);
    const auto add = [&](const QString& icon, const QString& label, const QColor& color,
                         const QString& value) {
      QAction* action = popup->addAction(Theme::icon(icon, 18, color), label);
      // choose() receives this value and never the label, so a label can be reworded without
      // touching the action.
      action->setData(value);
    };
    add(QStringLiteral("content_copy"), QStringLiteral("Copy ID"), colors::text,
        QStringLiteral("copy_id"));
    if (_logic->blocked()) {
      add(QStringLiteral("lock_open"), QStringLiteral("Unblock"), colors::green,
          QStringLiteral("unblock"));
    } else {
      add(QStringLiteral("block"), QStringLiteral("Block"), colors::red, QStringLiteral("block"));
    }
    add(QStringLiteral("delete_sweep"), QStringLiteral("Clear conversation"), colors::amber,
        QStringLiteral("clear"));
    connect(popup, &QMenu::triggered, this,
            [this](QAction* action) { choose(action->data().toString()); });
    // Places the menu's top left corner at the button's bottom left corner, in the global
    // coordinates that popup() expects.
    popup->popup(menu->mapToGlobal(QPoint(0, menu->height())));
  });
  row->addWidget(menu);
  return bar;
}

QWidget* MoxLinkScreen::_buildBlockedBanner() {
  auto* banner = new QFrame(this);
  banner->setObjectName(QStringLiteral("blockedBanner"));
  // The selector names this one object, so the background is not inherited as a style rule by the
  // label and the button inside.
  banner->setStyleSheet(QStringLiteral("#blockedBanner { background: %1; }")
                            .arg(Theme::css(colors::redTint)));
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(space::md, space::xs, space::xs, space::xs);
  row->setSpacing(space::sm);
  row->addWidget(Theme::iconLabel(QStringLiteral("block"), 20, colors::red, banner));
  auto* text = new QLabel(
      QStringLiteral("This contact is blocked. Unblock from the menu to send messages."), banner);
  text->setWordWrap(true);
  Theme::setRole(text, TextRole::secondary);
  row->addWidget(text, 1);
  auto* unblock = new QPushButton(QStringLiteral("Unblock"), banner);
  unblock->setObjectName(QStringLiteral("blockedBannerUnblock"));
  Theme::setRole(unblock, ButtonRole::text);
  // Takes the same path as the menu entry, so unblocking behaves alike from both places.
  connect(unblock, &QPushButton::clicked, this, [this] { choose(QStringLiteral("unblock")); });
  row->addWidget(unblock);
  // _refresh() shows the banner once the logic reports the peer as blocked.
  banner->setVisible(false);
  return banner;
}

// ---- compose bar

QWidget* MoxLinkScreen::_buildComposeBar() {
  auto* bar = new QFrame(this);
  bar->setObjectName(QStringLiteral("composeBar"));
  bar->setStyleSheet(QStringLiteral("#composeBar { background: %1; border-top: 1px solid %2; }")
                         .arg(Theme::css(colors::surface), Theme::css(colors::border)));
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(space::xs, space::xs, space::xs, space::xs);
  row->setSpacing(space::xxs);
  _attachButton = iconButton(bar, QStringLiteral("attach_file"), QStringLiteral("composeAttach"),
                             QStringLiteral("Attach file"));
  connect(_attachButton, &QPushButton::clicked, this, [this] { showAttachmentOptions(); });
  row->addWidget(_attachButton, 0, Qt::AlignBottom);

  _input = new QPlainTextEdit(bar);
  _input->setObjectName(QStringLiteral("composeInput"));
  _input->setPlaceholderText(QStringLiteral("Message…"));
  // Lets eventFilter() see the input gaining focus without subclassing the editor.
  _input->installEventFilter(this);
  // The callback does the same as a click on the send button: it detaches _logic->send(), which
  // takes no text because the logic already has it from the textChanged handler below.
  makeComposeInput(
      _input, [this] { platform::Background::detach(_logic->send(), "MOXLINK"); },
      {kMaxInputLines, 44});
  // Keeps the logic's copy of the draft in step with typing. Text set by the logic itself is
  // skipped through _settingText, which would otherwise echo back here.
  connect(_input, &QPlainTextEdit::textChanged, this, [this] {
    if (!_settingText) _logic->setComposeText(_input->toPlainText());
  });
  row->addWidget(_input, 1);

  _micButton = iconButton(bar, QStringLiteral("mic"), QStringLiteral("composeMic"),
                          QStringLiteral("Hold to record a voice message"));
  // Single shot, so one hold switches to recording once. A press released after 300 ms stops the
  // timer before its 500 ms are over and nothing happens; a hold that lasts 500 ms fires and
  // enters recording mode.
  _micPress = new QTimer(this);
  _micPress->setSingleShot(true);
  _micPress->setInterval(kMicLongPress);
  connect(_micPress, &QTimer::timeout, this, [this] { _logic->setRecording(true); });
  // start() has several overloads; qOverload<>() picks the one without arguments, which uses the
  // interval set above.
  connect(_micButton, &QPushButton::pressed, _micPress, qOverload<>(&QTimer::start));
  connect(_micButton, &QPushButton::released, _micPress, &QTimer::stop);
  row->addWidget(_micButton, 0, Qt::AlignBottom);

  // Page 0 is the send button and page 1 the busy indicator, chosen by _refresh(). The fixed size
  // keeps the row from shifting when they swap.
  _sendSlot = new QStackedWidget(bar);
  _sendSlot->setFixedSize(44, 44);
  _sendButton = new QPushButton(_sendSlot);
  _sendButton->setObjectName(QStringLiteral("composeSend"));
  _sendButton->setToolTip(QStringLiteral("Send"));
  _sendButton->setFixedSize(44, 44);
  _sendButton->setIcon(Theme::icon(QStringLiteral("send"), 20, colors::textOnAccent));
  _sendButton->setIconSize(QSize(20, 20));
  // A radius of 22 is half of the 44 pixel side, which makes the button a circle.
  _sendButton->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; "
                                            "border-radius: 22px; }")
                                 .arg(Theme::css(colors::gold)));
  connect(_sendButton, &QPushButton::clicked, this,
          [this] { platform::Background::detach(_logic->send(), "MOXLINK"); });
  _sendSlot->addWidget(_sendButton);
  auto* sendingHolder = new QWidget(_sendSlot);
  auto* sendingLayout = new QVBoxLayout(sendingHolder);
  sendingLayout->setContentsMargins(0, 0, 0, 0);
  auto* sending = new BusyIndicator(sendingHolder, 22);
  sending->setObjectName(QStringLiteral("composeSending"));
  sendingLayout->addWidget(sending, 0, Qt::AlignCenter);
  _sendSlot->addWidget(sendingHolder);
  row->addWidget(_sendSlot, 0, Qt::AlignBottom);
  return bar;
}

// Only observes: the event is passed on to the base class, so the editor still handles its focus
// as usual.
bool MoxLinkScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _input && event->type() == QEvent::FocusIn) {
    // Waits for the event loop, so the scroll is requested after the editor has dealt with the
    // focus event.
    QTimer::singleShot(0, this, [this] { _scrollToEnd(200); });
  }
  return QWidget::eventFilter(watched, event);
}

// ---- state

void MoxLinkScreen::_refresh() {
  // Safe to call repeatedly: it derives everything from _logic and _attachmentMenuOpen and keeps
  // no record of what was shown before.
  const QString name = _logic->displayName();
  _title->setFullText(name);
  _subtitle->setText(_logic->shortPeerId());
  _blockedBanner->setVisible(_logic->blocked());
  // Loading is tested before emptiness, because a list that is still being read may be empty too
  // and would briefly show the greeting.
  if (_logic->loading()) {
    _body->setCurrentIndex(0);
  } else if (_logic->messages().empty()) {
    _hello->setText(QStringLiteral("Say hello to ") + name);
    _body->setCurrentIndex(1);
  } else {
    _body->setCurrentIndex(2);
  }
  // The recorder is made when recording mode is first seen. It must be added before
  // setCurrentIndex() below, since page 1 of _bottom does not exist until then.
  if (_logic->recording() && !_recorder) {
    // The callbacks belong to the recorder and may run late, so they check a guarded pointer
    // instead of relying on the screen being there.
    QPointer<MoxLinkScreen> self = this;
    _recorder = new VoiceRecorderWidget(
        [self](const QString& file, qint64 size) {
          if (!self) return;
          // Recording mode ends before the upload starts, so the compose bar does not have to wait
          // for sendMedia() to finish.
          self->_logic->setRecording(false);
          platform::Background::detach(
              self->_logic->sendMedia({file, QStringLiteral("voice"), QStringLiteral("audio/aac"),
                                       size}),
              "MOXLINK");
        },
        [self] {
          if (self) self->_logic->setRecording(false);
        },
        _bottom);
    _bottom->addWidget(_recorder);
  }
  _bottom->setCurrentIndex(_logic->recording() ? 1 : 0);
  _sendSlot->setCurrentIndex(_logic->sending() ? 1 : 0);
  // Gold marks the attach button while its sheet is open; showAttachmentOptions() sets the flag
  // and refreshes on both opening and closing.
  _attachButton->setIcon(Theme::icon(QStringLiteral("attach_file"), 24,
                                     _attachmentMenuOpen ? colors::gold : colors::textSecondary));
}

// Walks the layout, so the result is in thread order. The leading stretch has no widget and fails
// the cast, which leaves bubble i at position i of the vector. The vector is a copy, so callers
// may delete bubbles while looping over it.
std::vector<MessageBubble*> MoxLinkScreen::bubbles() const {
  std::vector<MessageBubble*> out;
  for (int i = 0; i < _thread->count(); ++i) {
    if (auto* bubble = qobject_cast<MessageBubble*>(_thread->itemAt(i)->widget())) {
      out.push_back(bubble);
    }
  }
  return out;
}

// The bubble has no parent yet; inserting it into the thread layout gives it one. The index must
// be within messages(), as at() throws otherwise. The current time is read here, once per bubble.
MessageBubble* MoxLinkScreen::_makeBubble(int index) {
  const auto& message = _logic->messages().at(static_cast<size_t>(index));
  auto* bubble = new MessageBubble(message, _logic->ownId(), platform::Clock::nowMs());
  connect(bubble, &MessageBubble::openImageFile, this,
          [this](const QString& path) { _open(FullImageViewer::fromFile(path)); });
  connect(bubble, &MessageBubble::openImageBytes, this,
          [this](const QByteArray& bytes) { _open(FullImageViewer::fromBytes(bytes)); });
  connect(bubble, &MessageBubble::openVideo, this,
          [this](const QString& path) { _open(new VideoPlayerScreen(path)); });
  // The bubble reports the message's id rather than its index, which stays valid when the thread
  // is rebuilt in between.
  connect(bubble, &MessageBubble::pickReaction, this,
          [this](const QString& id) { showReactionPicker(id); });
  connect(bubble, &MessageBubble::toggleReaction, this,
          [this](const QString& id, const QString& emoji) {
            platform::Background::detach(_logic->toggleReaction(id, emoji), "MOXLINK");
          });
  return bubble;
}

void MoxLinkScreen::_rebuildThread() {
  // Deleting a widget also removes it from its layout, so the stretch alone remains and the new
  // bubbles can be inserted from position 1 again.
  for (MessageBubble* bubble : bubbles()) delete bubble;
  for (int i = 0; i < int(_logic->messages().size()); ++i) _addBubble(i);
  _refresh();
}

void MoxLinkScreen::_addBubble(int index) {
  // The stretch stays first; bubble i sits at layout position i + 1.
  _thread->insertWidget(index + 1, _makeBubble(index));
}

// Message 0 is at layout position 1, message 4 at position 5. An index without a bubble finds no
// item and is ignored.
void MoxLinkScreen::_replaceBubble(int index) {
  QLayoutItem* item = _thread->itemAt(index + 1);
  if (!item || !item->widget()) return;
  QWidget* old = item->widget();
  _thread->removeWidget(old);
  // Deleted later, not now, because the change may stem from a signal of this very bubble, such as
  // a tapped reaction, whose emission could still be on the stack.
  old->deleteLater();
  _thread->insertWidget(index + 1, _makeBubble(index));
}

void MoxLinkScreen::_scrollToEnd(int durationMs) {
  // After the layout has placed the new bubble.
  QTimer::singleShot(0, this, [this, durationMs] {
    QScrollBar* bar = _scroll->verticalScrollBar();
    // Zero or less jumps without animation. Reaching the maximum, by jump or glide, sets _atEnd
    // again through valueChanged.
    if (durationMs <= 0) {
      bar->setValue(bar->maximum());
      return;
    }
    // Glides from the current position: from 200 to a maximum of 800, say, quickly at first and
    // slowing towards the end. The animation deletes itself when it stops, and being a child of
    // the screen it cannot outlive it.
    auto* glide = new QVariantAnimation(this);
    glide->setStartValue(bar->value());
    glide->setEndValue(bar->maximum());
    glide->setDuration(durationMs);
    glide->setEasingCurve(QEasingCurve::OutCubic);
    connect(glide, &QVariantAnimation::valueChanged, bar,
            [bar](const QVariant& v) { bar->setValue(v.toInt()); });
    glide->start(QAbstractAnimation::DeleteWhenStopped);
  });
}

// ---- pages over the conversation

void MoxLinkScreen::_open(QWidget* page) {
  if (!page) return;
  // A pusher set from outside comes before the page stack and also takes over closing, as
  // closeRequested is not connected on this route.
  if (_push) {
    _push(page);
    return;
  }
  if (auto* navigator = Navigator::of(this)) {
    QPointer<Navigator> stack = navigator;
    // The page is known here just as a QWidget, so its signal is looked up by name at run time.
    // Pages without closeRequested() are pushed all the same and skip the connection, which would
    // otherwise log a warning.
    if (page->metaObject()->indexOfSignal("closeRequested()") >= 0) {
      connect(page, SIGNAL(closeRequested()), navigator, SLOT(pop()));
    }
    navigator->push(page);
    return;
  }
  // Without a page stack (a conversation shown on its own) the page covers the conversation.
  page->setParent(this);
  page->setGeometry(rect());
  if (page->metaObject()->indexOfSignal("closeRequested()") >= 0) {
    // There is no stack to pop on this route, so closing the page means deleting it, which
    // uncovers the conversation.
    connect(page, SIGNAL(closeRequested()), page, SLOT(deleteLater()));
  }
  // setParent() hides a widget, so it must be shown explicitly, then raised above its siblings.
  page->show();
  page->raise();
}

// ---- the menu

void MoxLinkScreen::choose(const QString& value) {
  // Serves both the menu and the banner's button. A value outside these four does nothing.
  if (value == QLatin1String("copy_id")) {
    QGuiApplication::clipboard()->setText(_logic->peerId());
    Notice::show(this, QStringLiteral("Quendal ID copied"), std::chrono::seconds(2));
  } else if (value == QLatin1String("block")) {
    platform::Background::detach(_logic->blockContact(), "MOXLINK");
  } else if (value == QLatin1String("unblock")) {
    platform::Background::detach(_logic->unblockContact(), "MOXLINK");
  } else if (value == QLatin1String("clear")) {
    // Clearing asks for confirmation first; blocking and unblocking go straight to the logic.
    platform::Background::detach(_clearConversation(), "MOXLINK");
  }
}

QCoro::Task<void> MoxLinkScreen::_clearConversation() {
  // The screen can be destroyed while the dialog waits for an answer. The guarded pointer lives in
  // the coroutine's frame and is checked after the wait, before _logic is touched.
  QPointer<MoxLinkScreen> self = this;
  Dialog::Options options;
  options.title = QStringLiteral("Clear Conversation");
  options.text =
      QStringLiteral("All messages in this conversation will be permanently deleted from this "
                     "device.");
  options.confirmLabel = QStringLiteral("Delete");
  options.cancelLabel = QStringLiteral("Cancel");
  options.destructive = true;
  const bool yes = co_await Dialog::ask(this, options);
  if (!yes || !self) co_return;
  co_await _logic->clearConversation();
}

// ---- attachments

void MoxLinkScreen::showAttachmentOptions() {
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("attachmentSheet"));
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::xxs);
  // Opened before its rows are added, because each row's handler needs the sheet in order to close
  // it.
  Sheet* sheet = Sheet::open(this, content);
  _attachmentMenuOpen = true;
  _refresh();
  QPointer<MoxLinkScreen> self = this;
  // Runs however the sheet ends, by a chosen row or otherwise, and returns the attach icon to its
  // normal colour.
  connect(sheet, &ModalLayer::finished, this, [self] {
    if (!self) return;
    self->_attachmentMenuOpen = false;
    self->_refresh();
  });
  const struct {
    const char* icon;
    const char* label;
    const char* name;
    MediaSource source;
  } rows[] = {{"photo_camera", "Camera", "attachCamera", MediaSource::camera},
              {"photo_library", "Photo from Gallery", "attachGallery", MediaSource::gallery},
              {"videocam", "Video", "attachVideo", MediaSource::video},
              {"insert_drive_file", "File", "attachFile", MediaSource::file}};
  for (const auto& r : rows) {
    auto* button = new QPushButton(Theme::icon(QString::fromLatin1(r.icon), 22, colors::gold),
                                   QString::fromUtf8(r.label), content);
    button->setObjectName(QString::fromLatin1(r.name));
    button->setIconSize(QSize(22, 22));
    button->setMinimumHeight(48);
    button->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 0 %1px; }")
                              .arg(space::md));
    Theme::setRole(button, ButtonRole::text);
    // Copied out of the table, which is local and gone by the time a button is clicked.
    const MediaSource source = r.source;
    QPointer<Sheet> open = sheet;
    connect(button, &QPushButton::clicked, this, [this, open, source] {
      // The sheet is dismissed before attach() begins. The pointer is guarded because the sheet
      // may already be gone.
      if (open) open->finish(ModalLayer::kDismissed);
      platform::Background::detach(_logic->attach(source), "MOXLINK");
    });
    column->addWidget(button);
  }
}

// ---- reactions

void MoxLinkScreen::showReactionPicker(const QString& messageId) {
  const auto& messages = _logic->messages();
  const auto it = std::find_if(messages.begin(), messages.end(),
                               [&](const sdk::LocalMessage& m) { return m.id == messageId; });
  // The message may have been removed since the bubble was drawn; then no picker opens.
  if (it == messages.end()) return;
  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("reactionPicker"));
  auto* row = new QHBoxLayout(content);
  row->setContentsMargins(space::md, 0, space::md, space::md);
  Sheet* sheet = Sheet::open(this, content);
  QPointer<Sheet> open = sheet;
  for (const QString& emoji : chat::kReactionEmoji) {
    // Marks the emoji the user has already given to this message with gold colours; tapping one
    // goes through the same toggle as the others.
    const bool mine = chat::reactedWith(it->reactions, emoji, _logic->ownId());
    auto* button = new QPushButton(emoji, content);
    button->setObjectName(QStringLiteral("reactionOption"));
    button->setProperty("own", mine);
    button->setFixedSize(52, 52);
    button->setStyleSheet(QStringLiteral("QPushButton { font-size: 26px; border-radius: 26px; "
                                         "background: %1; border: 1px solid %2; }")
                              .arg(Theme::css(mine ? colors::goldTint : colors::raised),
                                   Theme::css(mine ? colors::gold : colors::border)));
    // Captures the id and the emoji by value, not the iterator, since the message list can change
    // while the picker is open.
    connect(button, &QPushButton::clicked, this, [this, open, messageId, emoji] {
      if (open) open->finish(ModalLayer::kDismissed);
      platform::Background::detach(_logic->toggleReaction(messageId, emoji), "MOXLINK");
    });
    // One stretch before each button and one after the last space the row evenly: three buttons
    // would get four equal gaps.
    row->addStretch();
    row->addWidget(button);
  }
  row->addStretch();
}

}  // namespace mox::screens
