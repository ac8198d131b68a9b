/*
 * Shows the registration form and, once a result is held, the result view in its place. Input runs
 * from the fields through submit to the logic, which calls back into askFee for the citizen's
 * consent; the logic's changed signal leads to _refresh, which locks the form, builds or clears
 * the result and switches views. The result widgets exist only while a result is held, so the
 * pointers to them are null the rest of the time and are tested before use. Resizing moves the
 * result cards between one column and two.
 */
#include "wallet/platform_register_screen.h"

#include <QBoxLayout>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cmath>

#include "ui_kit/busy_indicator.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"
#include "wallet/wallet_widgets.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

// Width limit of the form, and of the result view while its cards are stacked; side by side they
// get kResultWideWidth.
constexpr int kMaxWidth = 720;

// A long value without blanks (a secret, a line of markup): selectable, monospaced, broken
// anywhere to fit the width, as tall as its text.
class ValueText : public QTextEdit {
 public:
  // The widget sizes itself: it starts one line high, and resizeEvent sets the true height once a
  // width is known.
  ValueText(const QString& text, QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setAcceptRichText(false);
    // Plain text, so that the embed snippet appears as the characters to paste and is not rendered
    // as HTML.
    setPlainText(text);
    setFont(Theme::monoFont(type::small));
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setFrameShape(QFrame::NoFrame);
    // With both scroll bars off, text beyond the edge could not be reached, so the height has to
    // follow the text.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setStyleSheet(QStringLiteral("QTextEdit { background: transparent; color: %1; border: none;"
                                 " padding: 0px; margin: 0px; }")
                      .arg(Theme::css(colors::text)));
    document()->setDocumentMargin(0);
    setFixedHeight(fontMetrics().lineSpacing() + 2);
  }

 protected:
  // Lays the text out at the new width and takes the height that results, so a narrower window
  // gives a taller box.
  void resizeEvent(QResizeEvent* event) override {
    QTextEdit::resizeEvent(event);
    document()->setTextWidth(viewport()->width());
    const int chrome = this->height() - viewport()->height();
    // Rounded up so that a part of a pixel does not cut the last line. Text 57.2 high with no
    // chrome gives 58 + 0 + 2 = 60.
    const int height = static_cast<int>(std::ceil(document()->size().height())) + chrome + 2;
    // Setting the height triggers another resize event. That pass computes the same height at the
    // same width, and this test ends the recursion.
    if (height != this->height()) setFixedHeight(height);
  }
};

}  // namespace

PlatformRegisterScreen::PlatformRegisterScreen(PlatformRegisterLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("platform_register_page"));
  // Qt now deletes the logic together with the page, which also bounds the life of the function
  // set next, since it captures this.
  _logic->setParent(this);
  // Without this function the logic treats the fee as not confirmed and registers nothing.
  _logic->setConfirmFee(
      [this](QString domain, qint64 feeSeeds) { return askFee(domain, feeSeeds); });
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("Register a Platform"), true, this);
  connect(bar, &AppBar::backRequested, this, &PlatformRegisterScreen::backRequested);
  fill->addWidget(bar);
  // The form becomes index 0 and the result view index 1, as _refresh expects.
  _views = new QStackedWidget(this);
  fill->addWidget(_views, 1);

  // ---- the form
  auto form = centredScroll(_views, QStringLiteral("platform_register_form"), kMaxWidth);
  auto* column = new QVBoxLayout(form.content);
  column->setContentsMargins(0, space::md, 0, space::lg);
  column->setSpacing(space::sm);
  column->addWidget(noteBox(
      QStringLiteral("platform_register_about"), QStringLiteral("info_outline"),
      QStringLiteral("Let people sign in to your website with their MOX ID. Register your domain "
                     "here — it is signed by your wallet and costs a one-time fee in MOX (paid to "
                     "the network operator pool). No server setup or external IP is needed: "
                     "registration happens entirely from your wallet."),
      colors::blue, colors::surface, form.content));
  column->addSpacing(space::xs);
  column->addWidget(
      textLabel(QStringLiteral("Your website domain"), TextRole::bodyStrong, form.content));
  _domain = new QLineEdit(form.content);
  _domain->setObjectName(QStringLiteral("platform_register_domain"));
  _domain->setPlaceholderText(PlatformRegisterLogic::kExampleDomain);
  // These hints steer input methods such as on-screen keyboards and do not validate. submit in the
  // logic trims the text and turns away empty fields.
  _domain->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
  column->addWidget(_domain);
  column->addSpacing(space::xs);
  column->addWidget(textLabel(QStringLiteral("Callback URL"), TextRole::bodyStrong, form.content));
  column->addWidget(wrappedLabel(QStringLiteral("Where the network sends the signed login result."),
                                 TextRole::secondary, form.content));
  _callback = new QLineEdit(form.content);
  _callback->setObjectName(QStringLiteral("platform_register_callback"));
  _callback->setPlaceholderText(QStringLiteral("https://") + PlatformRegisterLogic::kExampleDomain +
                                QStringLiteral("/api/auth/mox-link-callback"));
  _callback->setInputMethodHints(Qt::ImhUrlCharactersOnly | Qt::ImhNoAutoUppercase);
  column->addWidget(_callback);
  _error = fieldError(QStringLiteral("platform_register_error"), form.content, TextRole::body);
  column->addWidget(_error);
  column->addSpacing(space::xs);
  _register = new BusyButton(QStringLiteral("verified"), QStringLiteral("Register & Pay Fee"),
                             QStringLiteral("platform_register_submit"), form.content);
  connect(_register, &QPushButton::clicked, this, &PlatformRegisterScreen::submit);
  column->addWidget(_register);
  column->addStretch(1);
  _views->addWidget(form.scroll);
  // Return walks through the form: from the domain to the callback field, and from there to
  // submit.
  connect(_domain, &QLineEdit::returnPressed, _callback, [this] { _callback->setFocus(); });
  connect(_callback, &QLineEdit::returnPressed, this, &PlatformRegisterScreen::submit);

  // ---- the result, built once a result is held
  auto result = centredScroll(_views, QStringLiteral("platform_register_result"), kMaxWidth);
  _resultScroll = result.scroll;
  _resultContent = result.content;
  // An empty column for now. It stays in place across results, while _buildResult fills it and
  // _refresh empties it.
  _resultColumn = new QVBoxLayout(result.content);
  _resultColumn->setContentsMargins(0, space::md, 0, space::lg);
  _resultColumn->setSpacing(space::md);
  _views->addWidget(result.scroll);

  connect(_logic, &PlatformRegisterLogic::changed, this, &PlatformRegisterScreen::_refresh);
  // The one notice is a kit that could not be prepared: said under the button that tried.
  connect(_logic, &PlatformRegisterLogic::notice, this, [this](const QString& text) {
    // The error line exists only with a kit on show; otherwise the text appears as a passing
    // notice for four seconds.
    if (_kitError) {
      showFieldError(_kitError, text);
      return;
    }
    QWidget* host = modalHostFor(this);
    Notice::show(host ? host : this, text, std::chrono::seconds(4), Notice::Kind::error);
  });
  // Brings the widgets in line with the logic's state at once, which also shows the result if the
  // logic already holds one.
  _refresh();
}

// Return in the callback field arrives here as well as the button, so the guard cannot be left to
// the button's busy state.
void PlatformRegisterScreen::submit() {
  if (_logic->busy() || _logic->askingFee()) return;
  _logic->submit(_domain->text(), _callback->text());
}

// Opens the dialog and suspends until it is answered, which holds up the logic's submit meanwhile.
// Any outcome other than the confirm button counts as a refusal.
QCoro::Task<bool> PlatformRegisterScreen::askFee(QString domain, qint64 feeSeeds) {
  Dialog::Options options;
  options.title = QStringLiteral("Confirm registration");
  options.text = PlatformRegisterLogic::feeDialogText(domain, feeSeeds);
  options.cancelLabel = QStringLiteral("Cancel");
  options.confirmLabel = PlatformRegisterLogic::feeConfirmLabel(feeSeeds);
  Dialog* dialog = Dialog::open(this, options);
  dialog->setObjectName(QStringLiteral("platform_register_fee_dialog"));
  // The confirm label names the fee in full: on a narrow window the buttons stand one above
  // the other rather than cut it.
  QWidget* host = modalHostFor(this);
  // The hints are the widths at which the labels fit in full. Buttons of 300 and 90 need 390 plus
  // six large spaces for margins and gaps.
  const int needed = dialog->confirmButton()->sizeHint().width() +
                     dialog->cancelButton()->sizeHint().width() + 6 * space::lg;
  if (host && host->width() < needed) {
    for (auto* row : dialog->findChildren<QBoxLayout*>()) {
      // The dialog has several box layouts; indexOf gives -1 for those that do not directly hold
      // the confirm button.
      if (row->indexOf(dialog->confirmButton()) < 0) continue;
      // Bottom to top puts the row's last item uppermost.
      row->setDirection(QBoxLayout::BottomToTop);
      dialog->confirmButton()->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      dialog->cancelButton()->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
  }
  const int result = co_await dialog->result();
  co_return result == Dialog::kConfirmed;
}

// Runs on each changed signal, so it must be repeatable. The result is built or cleared before the
// view is switched and before _download and _kitError are used, because those steps set the two
// pointers.
void PlatformRegisterScreen::_refresh() {
  const PlatformRegisterLogic& l = *_logic;
  showFieldError(_error, l.error());
  // Asking for the fee and registering look the same on the form: button busy, both fields locked.
  const bool waiting = l.busy() || l.askingFee();
  _register->setBusy(waiting);
  _domain->setEnabled(!waiting);
  _callback->setEnabled(!waiting);
  if (waiting) {
    // While it cannot be edited a field shows its beginning (the scheme and the domain), not the
    // tail the caret was left at.
    _domain->setCursorPosition(0);
    _callback->setCursorPosition(0);
  }
  // Built once per result. Downloading also emits changed, and a rebuild then would close the
  // opened manual values and lose the kit's error line.
  if (l.hasResult() && !_resultBuilt) _buildResult();
  // A new registration resets the result. The pointers belong to the cleared widgets, so they are
  // nulled with them; the notice handler and _placeResultCards test for that.
  if (!l.hasResult() && _resultBuilt) {
    clearLayout(_resultColumn);
    _resultCards = nullptr;
    _download = nullptr;
    _kitError = nullptr;
    _resultBuilt = false;
  }
  _views->setCurrentIndex(l.hasResult() ? 1 : 0);
  if (_download) _download->setBusy(l.preparing(), QStringLiteral("Preparing…"));
  // A new try clears what the last one said.
  if (_kitError && l.preparing()) showFieldError(_kitError, QString());
}

void PlatformRegisterScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _placeResultCards();
}

// Chooses between one column and two, on each resize and at the end of _buildResult. Does nothing
// while no result is shown.
void PlatformRegisterScreen::_placeResultCards() {
  if (!_resultCards) return;
  // Two columns need two cards, and without a kit there is just the embed card. The side margins
  // are taken off the page width before it is compared with the threshold.
  const bool both = _logic->hasKit() && width() - 2 * space::lg >= kResultTwoColumnsFrom;
  _resultCards->setDirection(both ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  // The width limit changes along with the direction; under the narrow limit two cards would be
  // squeezed into a single column's width.
  _resultContent->setMaximumWidth(both ? kResultWideWidth : kMaxWidth);
}

// Fills the empty result column from the result held now. Must run only when the column is empty,
// which _resultBuilt ensures.
void PlatformRegisterScreen::_buildResult() {
  _resultBuilt = true;
  QWidget* parent = _resultContent;
  QVBoxLayout* column = _resultColumn;
  column->addWidget(noteBox(QStringLiteral("platform_register_done"),
                            QStringLiteral("check_circle"),
                            PlatformRegisterLogic::registeredText(_logic->feeSeeds()),
                            colors::green, colors::tealTint, parent));

  // A plain QBoxLayout, because its direction can be changed later; the direction given here lasts
  // until _placeResultCards runs below.
  _resultCards = new QBoxLayout(QBoxLayout::TopToBottom);
  _resultCards->setSpacing(space::md);
  column->addLayout(_resultCards);
  if (_logic->hasKit()) {
    auto* kit = new Card(parent);
    kit->setObjectName(QStringLiteral("platform_register_kit"));
    kit->body()->setSpacing(space::xs);
    kit->body()->addWidget(textLabel(QStringLiteral("Your SDK is ready"), TextRole::title, kit));
    kit->body()->addWidget(wrappedLabel(
        QStringLiteral("We built a plugin with your domain, keys and callback already wired in — "
                       "nothing to copy or configure. Download it, then:"),
        TextRole::secondary, kit));
    for (const char* step :
         {"1. Unzip it.", "2. Upload mox-login.php to your web root (where your login page is).",
          "3. On your \"Sign in with MOX\" button: require it + call MoxLogin::initiate().",
          "4. On your callback page: call MoxLogin::handleCallback()."}) {
      kit->body()->addWidget(wrappedLabel(QString::fromUtf8(step), TextRole::body, kit));
    }
    kit->body()->addSpacing(space::xs);
    _download =
        new BusyButton(QStringLiteral("download"), QStringLiteral("Download your SDK (.zip)"),
                       QStringLiteral("platform_register_download"), kit);
    // The task is not awaited: the busy state returns through changed and a failure through
    // notice.
    connect(_download, &QPushButton::clicked, _logic, [this] { _logic->downloadSdk(); });
    kit->body()->addWidget(_download);
    _kitError = fieldError(QStringLiteral("platform_register_kit_error"), kit, TextRole::body);
    kit->body()->addWidget(_kitError);
    // Takes up spare height, so the contents stay at the top when the card beside it is taller.
    kit->body()->addStretch(1);
    _resultCards->addWidget(kit, 1);
  }

  auto* embed = new Card(parent);
  embed->setObjectName(QStringLiteral("platform_register_embed"));
  embed->body()->setSpacing(space::xs);
  embed->body()->addWidget(
      textLabel(QStringLiteral("Get visitors the app, too"), TextRole::title, embed));
  embed->body()->addWidget(wrappedLabel(
      QStringLiteral("Not every visitor has the MOX app yet. Paste this next to your \"Sign in "
                     "with MOX\" button so they can scan and download it without leaving your "
                     "site."),
      TextRole::secondary, embed));
  // The snippet is read once here, so a later change of the download site does not alter a result
  // already shown.
  embed->body()->addWidget(_valueBox(QStringLiteral("Embed on your site"), _logic->snippet(),
                                     QStringLiteral("embed"), false, embed));
  embed->body()->addStretch(1);
  _resultCards->addWidget(embed, 1);

  // The manual values, folded away: the kit already holds them.
  auto* advanced = new QPushButton(QStringLiteral("Advanced — manual values"), parent);
  advanced->setObjectName(QStringLiteral("platform_register_advanced"));
  advanced->setCheckable(true);
  advanced->setIcon(Theme::icon(QStringLiteral("expand_more"), 20, colors::textSecondary));
  Theme::setRole(advanced, ButtonRole::text);
  column->addWidget(advanced, 0, Qt::AlignLeft);
  auto* manual = new QWidget(parent);
  manual->setObjectName(QStringLiteral("platform_register_manual"));
  auto* manualColumn = new QVBoxLayout(manual);
  manualColumn->setContentsMargins(0, 0, 0, 0);
  manualColumn->setSpacing(space::sm);
  manualColumn->addWidget(wrappedLabel(
      QStringLiteral("Already baked into your downloaded SDK. Only needed if you integrate by "
                     "hand. Keep the callback secret private."),
      TextRole::secondary, manual));
  manualColumn->addWidget(_valueBox(QStringLiteral("Platform ID"), _logic->platformId(),
                                    QStringLiteral("platform_id"), false, manual));
  manualColumn->addWidget(_valueBox(QStringLiteral("Callback Secret"), _logic->callbackSecret(),
                                    QStringLiteral("callback_secret"), true, manual));
  manual->hide();
  // The manual widget is the context object, so the connection ends when the result is cleared and
  // the captured pointers are not used after that.
  connect(advanced, &QPushButton::toggled, manual, [this, manual, advanced](bool open) {
    manual->setVisible(open);
    advanced->setIcon(
        Theme::icon(open ? QStringLiteral("expand_less") : QStringLiteral("expand_more"), 20,
                    colors::textSecondary));
    // Folding away needs no scrolling.
    if (!open) return;
    // Opened below the fold, the values would appear where nobody looks: bring them in.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // The layout requests were delivered just above, so the widget has its final place and size;
    // before that the scroll would aim at stale geometry.
    _resultScroll->ensureWidgetVisible(manual, 0, space::lg);
  });
  column->addWidget(manual);

  auto* done = new QPushButton(QStringLiteral("Done"), parent);
  done->setObjectName(QStringLiteral("platform_register_finish"));
  Theme::setRole(done, ButtonRole::outlined);
  connect(done, &QPushButton::clicked, this, &PlatformRegisterScreen::backRequested);
  column->addWidget(done);
  column->addStretch(1);
  // Needed here because building the result need not cause a resize event, and the cards would
  // keep their stacked start.
  _placeResultCards();
}

// Makes one captioned box with a copy button. The name yields the object names of the box, the
// button and the text, so it has to be unique on the page. The sensitive flag picks amber over
// gold for caption and border.
QWidget* PlatformRegisterScreen::_valueBox(const QString& label, const QString& value,
                                           const QString& name, bool sensitive, QWidget* parent) {
  const QColor tone = sensitive ? colors::amber : colors::gold;
  const QString objectName = QStringLiteral("platform_register_") + name;
  auto* box = new QFrame(parent);
  box->setObjectName(objectName);
  QColor frame = tone;
  // 90 of 255 is about 35 percent, which makes the border a fainter shade of the caption's colour.
  frame.setAlpha(90);
  // Selecting by object name keeps the border and background off the widgets inside the box.
  box->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3;"
                                    " border-radius: %4px; }")
                         .arg(objectName, Theme::css(colors::page), Theme::css(frame))
                         .arg(radius::control));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(space::md, space::xs, space::xs, space::sm);
  column->setSpacing(space::xxs);
  auto* head = new QHBoxLayout;
  auto* caption = textLabel(label, TextRole::caption, box);
  caption->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(Theme::css(tone)));
  head->addWidget(caption, 1);
  auto* copy = iconButton(box, QStringLiteral("content_copy"), objectName + QStringLiteral("_copy"),
                          QStringLiteral("Copy ") + label, 18);
  // Copies the value itself, not the displayed text: an empty value shows a dash, but the dash is
  // not what gets copied.
  connect(copy, &QPushButton::clicked, this,
          [this, label, value] { Notice::copied(this, value, label + QStringLiteral(" copied")); });
  head->addWidget(copy);
  column->addLayout(head);
  auto* text = new ValueText(value.isEmpty() ? QStringLiteral("—") : value, box);
  text->setObjectName(objectName + QStringLiteral("_value"));
  column->addWidget(text);
  return box;
}

// Escape acts like the bar's back control and goes no further; other keys take the base class's
// normal path.
void PlatformRegisterScreen::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    Q_EMIT backRequested();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace mox::screens
