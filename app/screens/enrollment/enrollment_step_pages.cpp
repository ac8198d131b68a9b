/*
 * Shows the wizard's steps after the scan: choosing a PIN, the recovery words, registration, and
 * success with the wallet backup. The pages are built once with empty labels, and refresh fills
 * them from EnrollmentLogic. Buttons and keys call the logic, its changed signal comes back, and
 * refresh redraws. The backup passwords are the exception: their text stays in the two input
 * fields until _confirmBackup passes it on. A resize runs refresh too, because the text of one
 * button depends on its width.
 */
#include "enrollment/enrollment_step_pages.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "enrollment/enrollment_logic.h"
#include "enrollment/enrollment_page_kit.h"
#include "enrollment/enrollment_widgets.h"
#include "platform/background.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/format.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

namespace {

using ui::ButtonRole;
using ui::TextRole;
using ui::Theme;
namespace colors = ui::colors;
namespace space = ui::space;

constexpr int kColumn = 560;
const QColor kGold{0xB8, 0x96, 0x0C};

QLabel* label(const QString& text, TextRole role, const QString& name, QWidget* parent,
              Qt::Alignment align = Qt::AlignHCenter) {
  return enrollkit::text(text, role, name, parent, align);
}

// The page scrolls, so a short window can still reach everything; refresh casts the success page
// to QScrollArea to bring the backup form into view.
QWidget* page(QWidget* parent, const QString& name, QVBoxLayout** column) {
  return enrollkit::scrollingColumnPage(parent, column, name, kColumn);
}

QFrame* box(QWidget* parent, const QString& name, const QColor& tint) {
  return enrollkit::tintedBox(parent, name, tint);
}

}  // namespace

// The screen creates this object before it opens the logic, so the first refresh reads a logic
// that has not been opened yet, and its getters must already work then.
EnrollmentStepPages::EnrollmentStepPages(EnrollmentLogic* logic, QWidget* parent)
    : QStackedWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("enroll_later_steps"));
  setFocusPolicy(Qt::StrongFocus);
  _pin = _buildPin();
  _seed = _buildSeed();
  _registering = _buildRegistering();
  _success = _buildSuccess();
  for (auto* p : {_pin, _seed, _registering, _success}) addWidget(p);
  connect(_logic, &EnrollmentLogic::changed, this, &EnrollmentStepPages::refresh);
  refresh();
}

QWidget* EnrollmentStepPages::_buildPin() {
  QVBoxLayout* c = nullptr;
  auto* p = page(this, QStringLiteral("enroll_pin"), &c);
  c->addStretch(1);
  c->addWidget(Theme::iconLabel(QStringLiteral("lock"), 44, colors::gold, p), 0, Qt::AlignHCenter);
  _pinTitle = label({}, TextRole::headline, QStringLiteral("enroll_pin_title"), p);
  c->addWidget(_pinTitle);
  _pinSubtitle = label({}, TextRole::secondary, QStringLiteral("enroll_pin_subtitle"), p);
  c->addWidget(_pinSubtitle);
  auto* dots = new QHBoxLayout();
  dots->setSpacing(space::sm);
  dots->addStretch(1);
  for (std::size_t i = 0; i < _dots.size(); ++i) {
    _dots[i] = new QLabel(p);
    _dots[i]->setObjectName(QStringLiteral("enroll_pin_dot_%1").arg(i));
    _dots[i]->setFixedSize(18, 18);
    dots->addWidget(_dots[i]);
  }
  dots->addStretch(1);
  c->addLayout(dots);
  _pinError = label({}, TextRole::body, QStringLiteral("enroll_pin_error"), p);
  _pinError->setStyleSheet(QStringLiteral("color: %1;").arg(colors::red.name()));
  c->addWidget(_pinError);
  auto* pad = new QGridLayout();
  pad->setSpacing(space::sm);
  // Laid out row by row in three columns. The empty entry at index 9 leaves the gap to the left of
  // 0, which is index 10: row 3, column 1. The last entry also ends the object name,
  // enroll_pin_key_del, while its button shows a symbol.
  const QString keys[] = {QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3"),
                          QStringLiteral("4"), QStringLiteral("5"), QStringLiteral("6"),
                          QStringLiteral("7"), QStringLiteral("8"), QStringLiteral("9"),
                          QString(),           QStringLiteral("0"), QStringLiteral("del")};
  for (int i = 0; i < 12; ++i) {
    if (keys[i].isEmpty()) continue;
    auto* key = new QPushButton(keys[i] == QLatin1String("del") ? QStringLiteral("\u232B") : keys[i], p);
    key->setObjectName(QStringLiteral("enroll_pin_key_") + keys[i]);
    key->setFixedSize(64, 64);
    // Without focus the keys stay out of the tab order, and the space bar cannot press the digit
    // that was clicked last.
    key->setFocusPolicy(Qt::NoFocus);
    key->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border-radius: "
                                      "32px; font-size: 22px; min-height: 64px; max-height: 64px; "
                                      "padding: 0; } QPushButton:hover { background: %2; }")
                           .arg(colors::raised.name(), colors::surface.lighter(140).name()));
    const QString k = keys[i];
    connect(key, &QPushButton::clicked, this, [this, k] {
      if (k == QLatin1String("del")) {
        _logic->pinBackspace();
      } else {
        _logic->pinDigit(k.toInt());
      }
    });
    pad->addWidget(key, i / 3, i % 3, Qt::AlignCenter);
  }
  auto* padRow = new QHBoxLayout();
  padRow->addStretch(1);
  padRow->addLayout(pad);
  padRow->addStretch(1);
  c->addLayout(padRow);
  auto* skip = new QPushButton(QStringLiteral("Skip PIN \u2014 Set up later"), p);
  skip->setObjectName(QStringLiteral("enroll_pin_skip"));
  Theme::setRole(skip, ButtonRole::text);
  connect(skip, &QPushButton::clicked, this,
          [this] { platform::Background::detach(_logic->skipPin(), "ENROLL"); });
  c->addWidget(skip, 0, Qt::AlignHCenter);
  c->addStretch(1);
  return p;
}

QWidget* EnrollmentStepPages::_buildSeed() {
  QVBoxLayout* c = nullptr;
  auto* p = page(this, QStringLiteral("enroll_seed"), &c);
  _seedBar = new StepBar(p);
  // Ignored lets the bar be squeezed below its preferred width, so that it does not set the least
  // width of the column on a narrow window.
  _seedBar->setSizePolicy(QSizePolicy::Ignored, _seedBar->sizePolicy().verticalPolicy());
  c->addWidget(_seedBar);
  auto* warning = box(p, QStringLiteral("enroll_seed_warning"), colors::red);
  auto* w = new QHBoxLayout(warning);
  w->addWidget(Theme::iconLabel(QStringLiteral("warning"), 22, colors::red, warning));
  w->addWidget(label(QStringLiteral("This is the only time you will see these words. Back them up "
                                    "now."),
                     TextRole::body, QStringLiteral("enroll_seed_warning_text"), warning,
                     Qt::AlignLeft),
               1);
  c->addWidget(warning);
  c->addWidget(label(QStringLiteral("YOUR RECOVERY PHRASE"), TextRole::caption,
                     QStringLiteral("enroll_seed_label"), p, Qt::AlignLeft));
  auto* grid = new QGridLayout();
  grid->setSpacing(space::xs);
  for (int i = 0; i < 12; ++i) {
    auto* cell = new QFrame(p);
    cell->setObjectName(QStringLiteral("enroll_seed_cell_%1").arg(i));
    // The selector names this one cell, so the labels inside do not take on the background and
    // rounded corners.
    cell->setStyleSheet(QStringLiteral("#enroll_seed_cell_%1 { background: %2; border-radius: 8px; }")
                            .arg(i)
                            .arg(colors::surface.name()));
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(space::sm, space::xs, space::sm, space::xs);
    row->addWidget(label(QString::number(i + 1), TextRole::caption,
                         QStringLiteral("enroll_seed_number_%1").arg(i), cell, Qt::AlignLeft));
    _words[i] = label({}, TextRole::mono, QStringLiteral("enroll_seed_word_%1").arg(i), cell,
                      Qt::AlignLeft);
    _words[i]->setWordWrap(false);
    // A narrow window shortens the cells rather than pushing the grid past its edge.
    _words[i]->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    _words[i]->setMinimumWidth(0);
    row->addWidget(_words[i], 1);
    // Numbered across, not down: word 5 (i = 4) stands in row 1, column 1, the middle of the
    // second line.
    grid->addWidget(cell, i / 3, i % 3);
  }
  c->addLayout(grid);
  auto* card = box(p, QStringLiteral("enroll_seed_card"), colors::gold);
  auto* k = new QVBoxLayout(card);
  k->addWidget(label(QStringLiteral("Write It Down  \u00B7  Recommended"), TextRole::bodyStrong,
                     QStringLiteral("enroll_seed_card_title"), card, Qt::AlignLeft));
  k->addWidget(label(QStringLiteral("Most secure. Write these 12 words on paper and store safely."),
                     TextRole::secondary, QStringLiteral("enroll_seed_card_text"), card,
                     Qt::AlignLeft));
  // A button used as a tick box that goes one way: refresh disables it once the seed is confirmed,
  // and the same flag enables the continue button.
  _confirmRow = new QPushButton(card);
  _confirmRow->setObjectName(QStringLiteral("enroll_seed_confirm"));
  Theme::setRole(_confirmRow, ButtonRole::text);
  connect(_confirmRow, &QPushButton::clicked, _logic, &EnrollmentLogic::confirmSeed);
  k->addWidget(_confirmRow, 0, Qt::AlignLeft);
  c->addWidget(card);
  c->addWidget(label(QStringLiteral("Your wallet key is derived from your palm scan and lives only "
                                    "on your device. The MOX Network never stores your seed phrase "
                                    "or private key. You are the sole custodian."),
                     TextRole::caption, QStringLiteral("enroll_seed_info"), p, Qt::AlignLeft));
  _continue = new QPushButton(p);
  _continue->setObjectName(QStringLiteral("enroll_seed_continue"));
  // Its height goes through the style sheet: the theme's button height would replace a minimum
  // set on the widget each time the button is polished.
  _continue->setStyleSheet(QStringLiteral("min-height: 56px;"));
  _continue->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  Theme::setRole(_continue, ButtonRole::primary);
  connect(_continue, &QPushButton::clicked, _logic, &EnrollmentLogic::continueFromSeed);
  c->addWidget(_continue);
  c->addStretch(1);
  return p;
}

QWidget* EnrollmentStepPages::_buildRegistering() {
  QVBoxLayout* c = nullptr;
  auto* p = page(this, QStringLiteral("enroll_registering"), &c);
  c->addStretch(1);
  c->addWidget(new ui::BusyIndicator(p, 56), 0, Qt::AlignHCenter);
  c->addWidget(label(QStringLiteral("Registering Identity"), TextRole::headline,
                     QStringLiteral("enroll_registering_title"), p));
  _status = label({}, TextRole::secondary, QStringLiteral("enroll_registering_status"), p);
  c->addWidget(_status);
  _pill = box(p, QStringLiteral("enroll_registering_pill"), colors::gold);
  auto* pill = new QHBoxLayout(_pill);
  pill->addWidget(new ui::BusyIndicator(_pill, 16, 2));
  _pillText = label({}, TextRole::caption, QStringLiteral("enroll_registering_pill_text"), _pill,
                    Qt::AlignLeft);
  _pillText->setWordWrap(false);
  pill->addWidget(_pillText, 1);
  c->addWidget(_pill, 0, Qt::AlignHCenter);
  c->addStretch(2);
  return p;
}

QWidget* EnrollmentStepPages::_buildSuccess() {
  QVBoxLayout* c = nullptr;
  auto* p = page(this, QStringLiteral("enroll_success"), &c);
  c->addStretch(1);
  c->addWidget(Theme::iconLabel(QStringLiteral("check_circle"), 72, colors::gold, p), 0,
               Qt::AlignHCenter);
  _welcome = label({}, TextRole::display, QStringLiteral("enroll_success_welcome"), p);
  c->addWidget(_welcome);
  _nameLines = label({}, TextRole::secondary, QStringLiteral("enroll_success_lines"), p);
  c->addWidget(_nameLines);
  auto* reward = box(p, QStringLiteral("enroll_success_reward"), colors::gold);
  auto* r = new QVBoxLayout(reward);
  _reward = label({}, TextRole::hero, QStringLiteral("enroll_success_reward_mox"), reward);
  r->addWidget(_reward);
  _rewardSeeds = label({}, TextRole::caption, QStringLiteral("enroll_success_reward_seeds"), reward);
  r->addWidget(_rewardSeeds);
  c->addWidget(reward);
  auto* id = box(p, QStringLiteral("enroll_success_id"), colors::textSecondary);
  auto* i = new QVBoxLayout(id);
  i->addWidget(label(QStringLiteral("Quendal ID"), TextRole::caption,
                     QStringLiteral("enroll_success_id_label"), id, Qt::AlignLeft));
  _citizenId = label({}, TextRole::mono, QStringLiteral("enroll_success_id_value"), id, Qt::AlignLeft);
  _citizenId->setTextInteractionFlags(Qt::TextSelectableByMouse);
  i->addWidget(_citizenId);
  c->addWidget(id);
  c->addWidget(_buildBackupCard(p));
  auto* finish = new QPushButton(QStringLiteral("Your Wallet Is Ready"), p);
  finish->setObjectName(QStringLiteral("enroll_success_finish"));
  finish->setMinimumHeight(48);
  Theme::setRole(finish, ButtonRole::primary);
  connect(finish, &QPushButton::clicked, _logic, &EnrollmentLogic::finish);
  c->addWidget(finish);
  c->addStretch(1);
  return p;
}

// The card has three looks: just the button, the form open, or the form open and busy. Its widgets
// are all made here, and refresh picks the look from backupFormOpen() and backupBusy(); the
// buttons themselves hide nothing.
QWidget* EnrollmentStepPages::_buildBackupCard(QWidget* parent) {
  auto* card = box(parent, QStringLiteral("enroll_backup"), colors::gold);
  auto* k = new QVBoxLayout(card);
  k->setSpacing(space::sm);
  auto* header = new QHBoxLayout();
  header->addWidget(Theme::iconLabel(QStringLiteral("shield"), 22, colors::gold, card));
  header->addWidget(label(QStringLiteral("Back up your wallet"), TextRole::bodyStrong,
                          QStringLiteral("enroll_backup_title"), card, Qt::AlignLeft),
                    1);
  k->addLayout(header);
  k->addWidget(label(QStringLiteral("Save your wallet file to Google Drive or another safe location. "
                                    "Without this backup you cannot recover your wallet if you lose "
                                    "your phone."),
                     TextRole::secondary, QStringLiteral("enroll_backup_text"), card, Qt::AlignLeft));
  _backupOpen = new QPushButton(QStringLiteral("Save Wallet Backup"), card);
  _backupOpen->setObjectName(QStringLiteral("enroll_backup_open"));
  _backupOpen->setIcon(Theme::icon(QStringLiteral("share"), 18, colors::gold));
  Theme::setRole(_backupOpen, ButtonRole::outlined);
  connect(_backupOpen, &QPushButton::clicked, _logic, &EnrollmentLogic::openBackupForm);
  k->addWidget(_backupOpen);

  _backupForm = new QWidget(card);
  _backupForm->setObjectName(QStringLiteral("enroll_backup_form"));
  auto* f = new QVBoxLayout(_backupForm);
  f->setContentsMargins(0, 0, 0, 0);
  f->setSpacing(space::sm);
  f->addWidget(label(QStringLiteral("Protect your backup file"), TextRole::bodyStrong,
                     QStringLiteral("enroll_backup_form_title"), _backupForm, Qt::AlignLeft));
  f->addWidget(label(QStringLiteral("Enter a password to encrypt your wallet file. You will need "
                                    "this password to restore your wallet."),
                     TextRole::secondary, QStringLiteral("enroll_backup_form_text"), _backupForm,
                     Qt::AlignLeft));
  const auto field = [this](const QString& name, const QString& hint) {
    auto* input = new QLineEdit(_backupForm);
    input->setObjectName(name);
    input->setPlaceholderText(hint);
    input->setEchoMode(QLineEdit::Password);
    input->setMinimumHeight(40);
    return input;
  };
  _backupPassword = field(QStringLiteral("enroll_backup_password"), QStringLiteral("Password"));
  _backupConfirm = field(QStringLiteral("enroll_backup_confirm"), QStringLiteral("Confirm password"));
  f->addWidget(_backupPassword);
  f->addWidget(_backupConfirm);
  // Return moves from the first field to the second and submits from there, through the same slot
  // as the Confirm button.
  connect(_backupPassword, &QLineEdit::returnPressed, _backupConfirm,
          [this] { _backupConfirm->setFocus(Qt::TabFocusReason); });
  connect(_backupConfirm, &QLineEdit::returnPressed, this, &EnrollmentStepPages::_confirmBackup);
  _backupError = label({}, TextRole::body, QStringLiteral("enroll_backup_error"), _backupForm,
                       Qt::AlignLeft);
  _backupError->setStyleSheet(QStringLiteral("color: %1;").arg(colors::red.name()));
  f->addWidget(_backupError);
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(space::sm);
  _backupCancel = new QPushButton(QStringLiteral("Cancel"), _backupForm);
  _backupCancel->setObjectName(QStringLiteral("enroll_backup_cancel"));
  Theme::setRole(_backupCancel, ButtonRole::outlined);
  connect(_backupCancel, &QPushButton::clicked, _logic, &EnrollmentLogic::cancelBackupForm);
  buttons->addWidget(_backupCancel, 1);
  _backupSubmit = new QPushButton(QStringLiteral("Confirm"), _backupForm);
  _backupSubmit->setObjectName(QStringLiteral("enroll_backup_submit"));
  Theme::setRole(_backupSubmit, ButtonRole::primary);
  connect(_backupSubmit, &QPushButton::clicked, this, &EnrollmentStepPages::_confirmBackup);
  buttons->addWidget(_backupSubmit, 1);
  // Shares the last place in the row with Confirm. refresh shows exactly one of the two, so the
  // row keeps its shape while the backup is made.
  _backupBusy = new QWidget(_backupForm);
  _backupBusy->setObjectName(QStringLiteral("enroll_backup_busy"));
  auto* busy = new QHBoxLayout(_backupBusy);
  busy->setContentsMargins(0, 0, 0, 0);
  busy->addWidget(new ui::BusyIndicator(_backupBusy, 24, 3), 0, Qt::AlignCenter);
  buttons->addWidget(_backupBusy, 1);
  f->addLayout(buttons);
  k->addWidget(_backupForm);
  // A file written but not handed on: the form has closed, the failure shows under the button.
  _backupLaterError = label({}, TextRole::body, QStringLiteral("enroll_backup_share_error"), card,
                            Qt::AlignLeft);
  _backupLaterError->setStyleSheet(QStringLiteral("color: %1;").arg(colors::red.name()));
  k->addWidget(_backupLaterError);
  return card;
}

// The two texts are passed on as typed and are not compared here. The slot keeps no result;
// refresh reads the outcome from the logic's backupError(), backupBusy() and backupFormOpen().
void EnrollmentStepPages::_confirmBackup() {
  platform::Background::detach(_logic->confirmBackup(_backupPassword->text(), _backupConfirm->text()),
                               "BACKUP");
}

// Runs on the changed signal, on resize and once from the constructor, and writes all four pages
// whichever is in front. Repeating it must not disturb the user, so one-time effects such as
// clearing the passwords or moving the cursor are tied to the form's closing and opening further
// down.
void EnrollmentStepPages::refresh() {
  const auto& l = *_logic;
  switch (l.step()) {
    case EnrollStep::pinSetup: setCurrentWidget(_pin); break;
    case EnrollStep::seedPhrase: setCurrentWidget(_seed); break;
    case EnrollStep::registering: setCurrentWidget(_registering); break;
    case EnrollStep::success: setCurrentWidget(_success); break;
    default: break;
  }
  // PIN.
  _pinTitle->setText(l.confirmingPin() ? QStringLiteral("Confirm Your PIN")
                                       : QStringLiteral("Create a 6-Digit PIN"));
  _pinSubtitle->setText(l.confirmingPin() ? QStringLiteral("Enter your PIN again to confirm")
                                          : QStringLiteral("This PIN protects your wallet on this device"));
  const int typed = static_cast<int>(l.pinEntry().size());
  // Just the number of digits is shown. With four typed, dots 0 to 3 are filled with gold and 4
  // and 5 are outlines; an emptied entry turns all six back into outlines.
  for (int i = 0; i < 6; ++i) {
    const bool filled = i < typed;
    _dots[i]->setStyleSheet(QStringLiteral("background: %1; border: 2px solid %2; border-radius: 9px;")
                                .arg(filled ? kGold.name() : QStringLiteral("transparent"),
                                     filled ? kGold.name() : QStringLiteral("#8a96a8")));
  }
  _pinError->setText(l.pinError());
  _pinError->setVisible(!l.pinError().isEmpty());
  // Words.
  _seedBar->setSteps(l.steps());
  for (int i = 0; i < 12; ++i) {
    // A phrase that is missing or shorter than 12 words leaves dots in the remaining cells, and
    // the test also keeps at() within the list. Words beyond the twelfth would not be shown.
    _words[i]->setText(i < l.mnemonic().size() ? l.mnemonic().at(i) : QStringLiteral("..."));
  }
  _confirmRow->setText(l.seedConfirmed() ? QStringLiteral("\u2714  Written down")
                                         : QStringLiteral("\u25CB  I have written down all 12 words"));
  _confirmRow->setEnabled(!l.seedConfirmed());
  _continue->setEnabled(l.seedConfirmed());
  // From here on this local name hides the label() helper above.
  QString label = l.seedConfirmed() ? QStringLiteral("I Have Backed Up My Seed Phrase")
                                    : QStringLiteral("Confirm you have written down your seed phrase");
  // A narrow window breaks the label in two rather than cutting it.
  if (_continue->fontMetrics().horizontalAdvance(label) > _continue->width() - space::lg) {
    // The break goes to the first space from the middle on. "I Have Backed Up My Seed Phrase" has
    // 31 characters, so the search starts at 15 and finds 16: "I Have Backed Up" above "My Seed
    // Phrase". Without such a space the label stays whole.
    const auto middle = label.indexOf(u' ', label.size() / 2);
    if (middle > 0) label[middle] = u'\n';
  }
  // Two lines need a taller button, or both are cut at its edges.
  const int height = label.contains(u'\n')
                         ? std::max(56, 2 * _continue->fontMetrics().lineSpacing() + 2 * space::sm)
                         : 56;
  // Written at each refresh, so that the height also returns to 56 when the window gets wider and
  // the label fits again.
  _continue->setStyleSheet(QStringLiteral("min-height: %1px;").arg(height));
  _continue->setText(label);
  // Registration.
  const QString status = l.registerStatus();
  // Until the logic reports a status the page says that it is connecting; the pill stays hidden
  // then, because its test reads the empty status and not this text.
  _status->setText(status.isEmpty() ? QStringLiteral("Connecting to the MOX Network...") : status);
  // Retrying is recognised from the wording of the status, and case counts: "attempt" or
  // "Reconnecting" brings up the pill. Whoever rewords these messages in the logic has to keep one
  // of the two words or change this test.
  const bool retrying = status.contains(QLatin1String("attempt")) ||
                        status.contains(QLatin1String("Reconnecting"));
  _pill->setVisible(retrying);
  _pillText->setText(status);
  // Success.
  const QString name = l.palmName();
  _welcome->setText(name.isEmpty() ? QStringLiteral("Welcome, Citizen")
                                   : QStringLiteral("Welcome, ") + name);
  _nameLines->setText(name.isEmpty()
                          ? QStringLiteral("Your identity is secured biometrically.\nNo passwords. "
                                           "No accounts. Just you.")
                          : QStringLiteral("Your citizen name is %1.\nThis is how the network "
                                           "knows you.")
                                .arg(name));
  // The large figure is rounded to whole MOX. A reward of 2.25 reads "2 MOX" here, while the line
  // below still counts 2,250,000 seeds.
  _reward->setText(QString::number(std::llround(l.rewardMox())) + QStringLiteral(" MOX"));
  // One MOX is 1,000,000 seeds, so 1,000 MOX give 1,000,000,000. Rounding comes after the
  // multiplication, which keeps fractions of a MOX and absorbs small floating-point errors.
  _rewardSeeds->setText(ui::fmt::seedCountPlain(std::llround(l.rewardMox() * 1'000'000.0)));
  _citizenId->setText(l.citizenId());
  // The backup card.
  const bool formOpen = l.backupFormOpen();
  // The form's visibility is the memory of the last refresh, so it has to be read before
  // setVisible below changes it. isVisibleTo(this) leaves out whether this widget itself is on
  // screen; isVisible() would report a closed form whenever the window is hidden.
  const bool wasOpen = _backupForm->isVisibleTo(this);
  if (!formOpen && wasOpen) {
    // Done at the moment of closing, so no password stays in the hidden fields and a reopened form
    // starts empty. While the form stays open, a refresh leaves the typed text alone.
    _backupPassword->clear();
    _backupConfirm->clear();
  }
  // The change from closed to open is what counts. Done on every refresh, this would pull the
  // cursor back to the first field while the user types in the second.
  if (formOpen && !wasOpen) {
    // Once laid out: the whole form in view on a short window, the cursor in its first field.
    QTimer::singleShot(0, this, [this] {
      if (auto* scroll = qobject_cast<QScrollArea*>(_success)) {
        // Cancel sits in the form's last row, so scrolling down to it brings in the rows above as
        // far as they fit. If the page is not a scroll area the cast gives null and this step is
        // skipped.
        scroll->ensureWidgetVisible(_backupCancel, 0, space::lg);
      }
      _backupPassword->setFocus(Qt::OtherFocusReason);
    });
  }
  _backupOpen->setVisible(!formOpen);
  _backupForm->setVisible(formOpen);
  _backupError->setText(l.backupError());
  _backupError->setVisible(!l.backupError().isEmpty());
  // The same text goes to both error labels: the one inside the form vanishes with it, and this
  // one appears when the form is closed.
  _backupLaterError->setText(l.backupError());
  _backupLaterError->setVisible(!formOpen && !l.backupError().isEmpty());
  _backupSubmit->setVisible(!l.backupBusy());
  _backupBusy->setVisible(l.backupBusy());
  // While a backup is under way the fields and Cancel are locked as well. A disabled field gets no
  // key events, so Return in it cannot submit a second time.
  _backupPassword->setEnabled(!l.backupBusy());
  _backupConfirm->setEnabled(!l.backupBusy());
  _backupCancel->setEnabled(!l.backupBusy());
}

void EnrollmentStepPages::resizeEvent(QResizeEvent* event) {
  QStackedWidget::resizeEvent(event);
  // A new width may change whether the label of the continue button fits on one line, and that is
  // decided in refresh.
  refresh();
}

void EnrollmentStepPages::keyPressEvent(QKeyEvent* event) {
  // On a desktop the keyboard types the PIN too.
  if (_logic->step() == EnrollStep::pinSetup) {
    const QString text = event->text();
    // One character that is a digit in any script counts: digitValue() turns an Arabic-Indic three
    // into 3 just like an ASCII one. Letters, and keys that yield no text, go on to the test
    // below.
    if (text.size() == 1 && text.at(0).isDigit()) {
      _logic->pinDigit(text.at(0).digitValue());
      return;
    }
    if (event->key() == Qt::Key_Backspace) {
      _logic->pinBackspace();
      return;
    }
  }
  QStackedWidget::keyPressEvent(event);
}

}  // namespace mox::screens
