/*
 * Builds the guardian page and mirrors the logic object on it. The constructor creates the
 * widgets, connects the logic's signals and then starts it, since start reports stored text and
 * state at once through those signals. Edits go to onChanged and clicks to submit; results come
 * back through changed, on which _refresh repaints marks, messages, borders and button from the
 * logic's getters. The widgets decide nothing about an ID themselves, so a new piece of state
 * needs a getter and a line in _refresh.
 */
#include "recovery/guardian_setup_screen.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "recovery/guardian_approval_sheet.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"
#include "wallet/wallet_widgets.h"

namespace mox::screens {

using namespace mox::ui;
using VerifyState = GuardianSetupLogic::VerifyState;

namespace {
constexpr int kMaxWidth = 1080;
// From this content width the three fields stand in one row.
constexpr int kFieldsInRow = 900;
}  // namespace

GuardianSetupScreen::GuardianSetupScreen(GuardianSetupLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("guardian_setup_page"));
  // The screen owns the logic from here on. Deleting the page deletes it too, even while a request
  // is waiting, which the lifeline tokens in verify and submit allow for.
  _logic->setParent(this);
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("Guardian Setup"), true, this);
  connect(bar, &AppBar::backRequested, this, &GuardianSetupScreen::backRequested);
  fill->addWidget(bar);
  auto page = centredScroll(this, QStringLiteral("guardian_scroll"), kMaxWidth);
  auto* column = new QVBoxLayout(page.content);
  column->setContentsMargins(0, space::xs, 0, space::md);
  column->setSpacing(space::md);

  auto* about = new Card(page.content);
  about->setObjectName(QStringLiteral("guardian_about"));
  auto* aboutTitle = new QHBoxLayout;
  aboutTitle->setSpacing(space::xs);
  aboutTitle->addWidget(Theme::iconLabel(QStringLiteral("shield"), 20, colors::teal, about));
  aboutTitle->addWidget(
      textLabel(QStringLiteral("What are Guardians?"), TextRole::bodyStrong, about), 1);
  about->body()->addLayout(aboutTitle);
  auto* aboutText = textLabel(
      QStringLiteral("Guardians are 3 trusted people who can collectively help recover your "
                     "account if you lose access. They never control your funds — they only hold "
                     "recovery fragments verified by the network."),
      TextRole::secondary, about);
  aboutText->setWordWrap(true);
  about->body()->addWidget(aboutText);
  column->addWidget(about);

  _done = noteBox(QStringLiteral("guardian_done"), QStringLiteral("check_circle"),
                  QStringLiteral("Guardians configured"), colors::green, colors::tealTint,
                  page.content);
  column->addWidget(_done);

  // Starts stacked; resizeEvent turns this same layout sideways, so the fields are not rebuilt and
  // keep their text and focus.
  _fieldRow = new QBoxLayout(QBoxLayout::TopToBottom);
  _fieldRow->setSpacing(space::md);
  for (int i = 0; i < GuardianSetupLogic::kFields; ++i) {
    FieldView& f = _fields[static_cast<std::size_t>(i)];
    f.box = new QWidget(page.content);
    auto* box = new QVBoxLayout(f.box);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(space::xxs);
    box->addWidget(
        textLabel(QStringLiteral("GUARDIAN %1 QUENDAL ID").arg(i + 1), TextRole::caption, f.box));
    auto* row = new QHBoxLayout;
    row->setSpacing(space::xs);
    auto* number = textLabel(QString::number(i + 1), TextRole::bodyStrong, f.box);
    number->setFixedSize(28, 28);
    number->setAlignment(Qt::AlignCenter);
    number->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 14px;")
                              .arg(Theme::css(colors::gold), Theme::css(colors::goldTint)));
    row->addWidget(number);
    f.input = new QLineEdit(f.box);
    f.input->setObjectName(QStringLiteral("guardian_id_%1").arg(i + 1));
    f.input->setPlaceholderText(QStringLiteral("MOX-XXXXXXXXXXXXXXXX"));
    f.input->setFont(Theme::monoFont(type::body));
    // A hint for on-screen keyboards. Lower case can still arrive and is evened out by
    // normalised() when IDs are compared and sent.
    f.input->setInputMethodHints(Qt::ImhPreferUppercase);
    f.input->setMinimumWidth(150);
    // textEdited fires for typing but not for setText. With textChanged, loading a stored ID would
    // run onChanged, which would save it as a draft and raise the generation a second time.
    connect(f.input, &QLineEdit::textEdited, this,
            [this, i](const QString& text) { _logic->onChanged(i, text); });
    connect(f.input, &QLineEdit::returnPressed, this, [this, i] { _enterPressed(i); });
    row->addWidget(f.input, 1);
    f.mark = new QStackedWidget(f.box);
    f.mark->setObjectName(QStringLiteral("guardian_mark_%1").arg(i + 1));
    f.mark->setFixedSize(24, 24);
    // The pages follow the order of VerifyState, as _refresh casts the state to the index: blank
    // for idle, spinner for loading, tick for ok, cross for fail. A new state needs a page at the
    // matching place.
    f.mark->addWidget(new QWidget(f.mark));
    f.mark->addWidget(new BusyIndicator(f.mark, 20, 2));
    f.mark->addWidget(Theme::iconLabel(QStringLiteral("check_circle"), 22, colors::green, f.mark));
    f.mark->addWidget(Theme::iconLabel(QStringLiteral("cancel"), 22, colors::red, f.mark));
    row->addWidget(f.mark);
    box->addLayout(row);
    f.message = textLabel(QString(), TextRole::caption, f.box);
    f.message->setObjectName(QStringLiteral("guardian_message_%1").arg(i + 1));
    f.message->setMinimumHeight(18);
    f.message->setWordWrap(true);
    box->addWidget(f.message);
    _fieldRow->addWidget(f.box, 1);
  }
  column->addLayout(_fieldRow);

  _hint = textLabel(QStringLiteral("All three guardians must show ✓ before you can submit."),
                    TextRole::caption, page.content);
  _hint->setObjectName(QStringLiteral("guardian_hint"));
  _hint->setWordWrap(true);
  column->addWidget(_hint);
  _error = noteBox(QStringLiteral("guardian_error"), QStringLiteral("error_outline"), QString(),
                   colors::red, colors::redTint, page.content);
  // _refresh writes through this pointer, so the name must stay that of the label inside the box.
  _errorText = _error->findChild<QLabel*>(QStringLiteral("guardian_error_text"));
  column->addWidget(_error);
  _submit = new BusyButton(QStringLiteral("group_add"), QStringLiteral("Nominate Guardians"),
                           QStringLiteral("guardian_submit"), page.content);
  // submit starts running at the click and goes on by itself after the returned task is dropped;
  // its outcome arrives through changed.
  connect(_submit, &QPushButton::clicked, _logic, &GuardianSetupLogic::submit);
  column->addWidget(_submit);
  auto* skip = new QPushButton(QStringLiteral("Skip / Set Up Later"), page.content);
  skip->setObjectName(QStringLiteral("guardian_skip"));
  Theme::setRole(skip, ButtonRole::text);
  connect(skip, &QPushButton::clicked, this, &GuardianSetupScreen::backRequested);
  column->addWidget(skip, 0, Qt::AlignHCenter);

  // Guarding others: approving the recovery of a citizen who named this one.
  column->addSpacing(space::sm);
  column->addWidget(divider(page.content));
  auto* approveCard = cardButton(QStringLiteral("guardian_approve_open"), page.content, 72);
  auto* approveRow = new QHBoxLayout(approveCard);
  approveRow->setContentsMargins(space::md, space::sm, space::md, space::sm);
  approveRow->setSpacing(space::md);
  approveRow->addWidget(roundBadge(QStringLiteral("verified_user"), colors::teal, approveCard, 44));
  auto* approveTexts = new QVBoxLayout;
  approveTexts->setSpacing(space::xxs);
  auto* approveTitle =
      textLabel(QStringLiteral("Approve a Recovery"), TextRole::bodyStrong, approveCard);
  passClicks(approveTitle);
  approveTexts->addWidget(approveTitle);
  auto* approveText = textLabel(
      QStringLiteral("Someone who named you as a guardian lost access? Enter the recovery code "
                     "they give you."),
      TextRole::secondary, approveCard);
  approveText->setWordWrap(true);
  passClicks(approveText);
  approveTexts->addWidget(approveText);
  approveRow->addLayout(approveTexts, 1);
  auto* chevron =
      Theme::iconLabel(QStringLiteral("chevron_right"), 24, colors::textFaint, approveCard);
  passClicks(chevron);
  approveRow->addWidget(chevron);
  connect(approveCard, &QPushButton::clicked, this, &GuardianSetupScreen::openApproval);
  column->addWidget(approveCard);
  column->addStretch(1);
  fill->addWidget(page.scroll, 1);

  // Connected after the widgets exist and before start, which emits both signals while it runs:
  // _refresh uses _submit and _errorText, and a textLoaded sent before this connection would leave
  // the inputs blank.
  connect(_logic, &GuardianSetupLogic::changed, this, &GuardianSetupScreen::_refresh);
  connect(_logic, &GuardianSetupLogic::textLoaded, this, [this](int field, const QString& text) {
    QLineEdit* input = _fields[static_cast<std::size_t>(field)].input;
    input->setText(text);
    input->setCursorPosition(static_cast<int>(text.size()));
  });
  _logic->start();
  _refresh();
}

bool GuardianSetupScreen::fieldsSideBySide() const {
  return _fieldRow->direction() == QBoxLayout::LeftToRight;
}

void GuardianSetupScreen::openApproval() {
  GuardianApprovalSheet::open(this, _logic->ownId());
}

// Starts with the field after this one and ends with this one: Enter in field 1 looks at 2, 0 and
// 1. Blanks count as empty. Filled does not mean verified; submit makes its own checks and sets
// the messages.
void GuardianSetupScreen::_enterPressed(int field) {
  // Enter goes on to the next field still empty; once all three hold an ID it nominates.
  for (int step = 1; step <= GuardianSetupLogic::kFields; ++step) {
    QLineEdit* next =
        _fields[static_cast<std::size_t>((field + step) % GuardianSetupLogic::kFields)].input;
    if (next->text().trimmed().isEmpty()) {
      next->setFocus(Qt::TabFocusReason);
      return;
    }
  }
  _logic->submit();
}

void GuardianSetupScreen::_refresh() {
  const GuardianSetupLogic& l = *_logic;
  _done->setVisible(l.setupDone());
  for (int i = 0; i < GuardianSetupLogic::kFields; ++i) {
    FieldView& f = _fields[static_cast<std::size_t>(i)];
    const VerifyState state = l.state(i);
    f.mark->setCurrentIndex(static_cast<int>(state));
    const QString message = l.message(i);
    f.message->setText(message);
    // The text must equal the one in GuardianSetupLogic::message letter for letter; if the two
    // part, the line under a passed field turns red.
    const bool good = state == VerifyState::ok && message == QStringLiteral("Enrolled citizen ✓");
    f.message->setStyleSheet(
        QStringLiteral("color: %1;").arg(Theme::css(good ? colors::green : colors::red)));
    QString border;
    if (state == VerifyState::ok) border = Theme::css(colors::green);
    if (state == VerifyState::fail) border = Theme::css(colors::red);
    // Idle and loading clear the style sheet, which removes the border left by an earlier answer.
    f.input->setStyleSheet(border.isEmpty()
                               ? QString()
                               : QStringLiteral("QLineEdit { border: 2px solid %1; }").arg(border));
  }
  _hint->setVisible(l.showHint());
  _error->setVisible(!l.error().isEmpty());
  _errorText->setText(l.error());
  _submit->setBusy(l.submitting());
  // While a submission runs, the button is left to setBusy. Otherwise it is enabled when all three
  // fields show ok, so changing an ID disables it until the new one is checked.
  if (!l.submitting()) _submit->setEnabled(l.canSubmit());
  // setupDone can also come from the settings of an earlier run. The label changes then, but the
  // button still calls the same submit.
  _submit->setLabel(l.setupDone() ? QStringLiteral("Update Guardians")
                                  : QStringLiteral("Nominate Guardians"));
}

void GuardianSetupScreen::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    Q_EMIT backRequested();
    return;
  }
  QWidget::keyPressEvent(event);
}

// Works from the page's own width less a margin on both sides. At 899 the fields are stacked; from
// 900 up to the cap of 1080 they stand side by side. The cap must stay at or above kFieldsInRow,
// or the row would not appear at any width.
void GuardianSetupScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int content = std::min(width() - 2 * space::lg, kMaxWidth);
  _fieldRow->setDirection(content >= kFieldsInRow ? QBoxLayout::LeftToRight
                                                  : QBoxLayout::TopToBottom);
}

}  // namespace mox::screens
