/*
 * Builds the new vault form over VaultFormLogic, along with the two dialogs it needs: one shows
 * the claim key, the other picks a release day. Typing goes from the inputs to the logic's
 * setText, and the changed signal brings _refresh, which writes errors, release choice, family
 * section and busy state back to the widgets. Texts return to the inputs only through textLoaded,
 * so a refresh does not disturb what is being typed. The constructor has to build the widgets
 * before the first _refresh, which uses them, and connects the signals before it asks for the
 * drafts.
 */
#include "recovery/vault_form_sheet.h"

#include <QCalendarWidget>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTextCharFormat>
#include <QToolButton>
#include <QVBoxLayout>

#include "recovery/vault_widgets.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"
#include "wallet/wallet_widgets.h"

namespace mox::screens {

using namespace mox::ui;
using Field = VaultFormLogic::Field;

namespace vault {

namespace {

// Puts `extra` into a dialog's panel, under its texts and above its buttons.
void insertIntoDialog(Dialog* dialog, QWidget* extra) {
  // Depends on how Dialog is built: a frame with this object name, laid out by a QVBoxLayout.
  // Neither is tested here, so a change there has to be followed here.
  auto* panel = dialog->findChild<QFrame*>(QStringLiteral("modal_panel"));
  auto* column = static_cast<QVBoxLayout*>(panel->layout());
  extra->setParent(panel);
  // The last two items are the space before the buttons and their row.
  column->insertWidget(column->count() - 2, extra);
  // A widget that gets a new parent is hidden by Qt, and one added to a visible panel does not
  // appear by itself.
  extra->show();
  // The dialog is already placed: it takes its new height when its panel asks again.
  QCoreApplication::postEvent(panel, new QEvent(QEvent::LayoutRequest));
}

}  // namespace

// Builds the dialog and returns at once; revealKey does the waiting. The key cannot be shown a
// second time, so the only way on is the confirm button, which is locked until the box is ticked.
Dialog* openKeyReveal(QWidget* over, const QString& claimKey, const QString& beneficiary) {
  Dialog::Options options;
  options.title = QStringLiteral("⚠ Save the Claim Key");
  options.text = QStringLiteral(
      "This is the ONLY time the claim key is shown. Write it down and "
      "give it to your beneficiary offline.");
  options.confirmLabel = QStringLiteral("I've Saved It");
  auto* dialog = Dialog::open(over, options);
  dialog->setObjectName(QStringLiteral("vault_key_dialog"));
  // Turned off because a stray dismissal would lose the key for good: the vault already exists by
  // the time this is shown.
  dialog->setDismissible(false);

  // Made without a parent; insertIntoDialog puts it into the panel once it is filled.
  auto* extra = new QWidget;
  auto* column = new QVBoxLayout(extra);
  column->setContentsMargins(0, space::xs, 0, 0);
  column->setSpacing(space::sm);
  auto* box = new QFrame(extra);
  box->setObjectName(QStringLiteral("vault_key_box"));
  // The first arg call fills %1 and %2 together, and the second fills the %3 that is left.
  box->setStyleSheet(QStringLiteral("#vault_key_box { background: %1; border: 1px solid %2;"
                                    " border-radius: %3px; }")
                         .arg(Theme::css(colors::goldTint), Theme::css(colors::gold))
                         .arg(radius::control));
  auto* inBox = new QVBoxLayout(box);
  inBox->setContentsMargins(space::md, space::md, space::md, space::md);
  inBox->setSpacing(space::xs);
  auto* key = new QLabel(claimKey, box);
  key->setObjectName(QStringLiteral("vault_key_text"));
  key->setTextFormat(Qt::PlainText);
  key->setAlignment(Qt::AlignCenter);
  // Lets the key be marked by hand as well, beside the copy button.
  key->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont mono = Theme::monoFont(type::title);
  mono.setBold(true);
  mono.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  key->setFont(mono);
  key->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::gold)));
  inBox->addWidget(key);
  auto* forWhom = new QLabel(QStringLiteral("For: ") + beneficiary, box);
  forWhom->setObjectName(QStringLiteral("vault_key_for"));
  // The name is free text from the form. As plain text, any markup in it is shown as typed and not
  // rendered.
  forWhom->setTextFormat(Qt::PlainText);
  forWhom->setAlignment(Qt::AlignCenter);
  forWhom->setWordWrap(true);
  Theme::setRole(forWhom, TextRole::secondary);
  inBox->addWidget(forWhom);
  column->addWidget(box);

  auto* copy = new QPushButton(Theme::icon(QStringLiteral("content_copy"), 18, colors::teal),
                               QStringLiteral("Copy to clipboard"), extra);
  copy->setObjectName(QStringLiteral("vault_key_copy"));
  Theme::setRole(copy, ButtonRole::text);
  // The lambda holds its own copy of the key, since the reference passed to this function may no
  // longer hold when the button is clicked.
  QObject::connect(copy, &QPushButton::clicked, copy, [copy, claimKey] {
    Notice::copied(copy, claimKey, QStringLiteral("Claim key copied"));
  });
  column->addWidget(copy, 0, Qt::AlignLeft);
  auto* saved = new QCheckBox(QStringLiteral("I have saved this key safely"), extra);
  saved->setObjectName(QStringLiteral("vault_key_saved"));
  column->addWidget(saved);
  insertIntoDialog(dialog, extra);

  QPushButton* done = dialog->confirmButton();
  done->setObjectName(QStringLiteral("vault_key_done"));
  // Set once here because toggled reports only changes, and the box starts unticked. Removing the
  // tick locks the button again.
  done->setEnabled(false);
  QObject::connect(saved, &QCheckBox::toggled, done, &QPushButton::setEnabled);
  // The confirm button is disabled at this point, so the keyboard starts on the box, where Space
  // sets the tick.
  saved->setFocus();
  return dialog;
}

// Takes its strings by value, so they live in the coroutine and do not depend on the caller's.
// VaultFormLogic::submit waits for this task and clears the drafts only after the dialog is
// closed.
QCoro::Task<void> revealKey(QWidget* over, QString claimKey, QString beneficiary) {
  Dialog* dialog = openKeyReveal(over, claimKey, beneficiary);
  co_await dialog->result();
}

// Gives the chosen day, or nothing when the dialog ends in any way other than a confirmation.
QCoro::Task<std::optional<QDate>> pickDate(QWidget* over, QDate today) {
  Dialog::Options options;
  options.title = QStringLiteral("Release date");
  options.confirmLabel = QStringLiteral("Choose");
  options.cancelLabel = QStringLiteral("Cancel");
  auto* dialog = Dialog::open(over, options);
  dialog->setObjectName(QStringLiteral("vault_date_dialog"));
  auto* calendar = new QCalendarWidget;
  calendar->setObjectName(QStringLiteral("vault_date_calendar"));
  // The range is set before the selection, because the calendar holds a selected day within its
  // range. The first day is tomorrow, and the calendar opens 365 days ahead.
  calendar->setMinimumDate(VaultFormLogic::firstPickable(today));
  calendar->setMaximumDate(VaultFormLogic::lastPickable());
  calendar->setSelectedDate(VaultFormLogic::initialPick(today));
  calendar->setVerticalHeaderFormat(QCalendarWidget::NoVerticalHeader);
  calendar->setGridVisible(false);
  // The names with qt_calendar_ are those Qt gives to the inner parts of its calendar. The six
  // colours fill %1 to %6 in one arg call, and some are used several times.
  calendar->setStyleSheet(
      QStringLiteral("QCalendarWidget QWidget { alternate-background-color: %1; }"
                     "QCalendarWidget QAbstractItemView { background: %1; color: %2;"
                     " selection-background-color: %3; selection-color: %4; }"
                     "QCalendarWidget QAbstractItemView:disabled { color: %5; }"
                     "QCalendarWidget QToolButton { color: %2; background: transparent; }"
                     "QCalendarWidget #qt_calendar_navigationbar { background: %6; }"
                     // The month's menu opens on a click of its name; its marker would sit on
                     // the longest names.
                     "QCalendarWidget QToolButton#qt_calendar_monthbutton { padding: 0 6px; }"
                     "QCalendarWidget QToolButton#qt_calendar_monthbutton::menu-indicator"
                     " { image: none; width: 0; }")
          .arg(Theme::css(colors::raised), Theme::css(colors::text), Theme::css(colors::gold),
               Theme::css(colors::textOnAccent), Theme::css(colors::textFaint),
               Theme::css(colors::surface)));
  // The platform's month arrows are green; these are the theme's.
  const std::pair<const char*, const char*> arrows[] = {{"qt_calendar_prevmonth", "chevron_left"},
                                                         {"qt_calendar_nextmonth", "chevron_right"}};
  // The buttons are looked up by Qt's inner names. Where a name is not found, the platform's own
  // arrow simply stays.
  for (const auto& [name, icon] : arrows) {
    if (auto* arrow = calendar->findChild<QToolButton*>(QString::fromLatin1(name))) {
      arrow->setIcon(Theme::icon(QString::fromLatin1(icon), 22, colors::text));
      arrow->setIconSize(QSize(22, 22));
      arrow->setCursor(Qt::PointingHandCursor);
    }
  }
  // QCalendarWidget paints Saturdays and Sundays red by default; this gives them the theme's
  // secondary text colour.
  QTextCharFormat weekend;
  weekend.setForeground(colors::textSecondary);
  calendar->setWeekdayTextFormat(Qt::Saturday, weekend);
  calendar->setWeekdayTextFormat(Qt::Sunday, weekend);
  calendar->setMinimumHeight(260);
  insertIntoDialog(dialog, calendar);
  // A double click or Enter on a day counts as pressing Choose, so it ends the dialog with the
  // same result.
  QObject::connect(calendar, &QCalendarWidget::activated, dialog,
                   [dialog] { dialog->finish(Dialog::kConfirmed); });
  // Read before the dialog goes: its widgets are deleted after it finished.
  std::optional<QDate> chosen;
  // `chosen` is captured by reference. It lives in this coroutine's frame, which is kept during
  // the wait below, and finished fires before that wait is over.
  QObject::connect(dialog, &ModalLayer::finished, calendar, [calendar, &chosen](int result) {
    if (result == Dialog::kConfirmed) chosen = calendar->selectedDate();
  });
  co_await dialog->result();
  co_return chosen;
}

}  // namespace vault

namespace {

QLineEdit* lineField(const QString& objectName, const QString& placeholder, QWidget* parent) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(objectName);
  field->setPlaceholderText(placeholder);
  return field;
}

// The style is written for a QPushButton, but _releaseRow replaces that word by a frame's name to
// reuse it. The selectors must keep that exact word for the replacement to work.
QString tileStyle(bool selected) {
  return QStringLiteral(
             "QPushButton { background: %1; border: 1px solid %2; border-radius: %3px; }"
             "QPushButton:hover { border-color: %4; }")
      .arg(Theme::css(selected ? colors::goldTint : colors::raised),
           Theme::css(selected ? colors::gold : colors::border), QString::number(radius::control),
           Theme::css(colors::gold));
}

}  // namespace

// Builds the form from top to bottom, connects it to the logic and starts loading the drafts. The
// logic must not be null and should not be owned by anyone else, as the form takes it over.
VaultFormSheet::VaultFormSheet(VaultFormLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("vault_form"));
  // The form becomes the owner, so the logic is deleted with it. A coroutine still waiting then
  // finds its lifeline token ended.
  _logic->setParent(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(space::sm);
  auto* heading = textLabel(QStringLiteral("New Vault"), TextRole::title, this);
  heading->setObjectName(QStringLiteral("vault_form_title"));
  outer->addWidget(heading);

  _scroll = new QScrollArea(this);
  _scroll->setObjectName(QStringLiteral("vault_form_scroll"));
  // The body follows the width of the viewport. With the horizontal bar off, long texts have to
  // wrap, as sideways scrolling is not offered.
  _scroll->setWidgetResizable(true);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _body = new QWidget;
  _body->setObjectName(QStringLiteral("vault_form_body"));
  auto* column = new QVBoxLayout(_body);
  column->setContentsMargins(0, 0, space::xs, space::md);
  column->setSpacing(space::sm);

  column->addWidget(_field(VaultFormLogic::name, QStringLiteral("BENEFICIARY NAME"),
                           QStringLiteral("Full name of beneficiary"), _body));
  _nameError = ui::fieldError(QStringLiteral("vault_form_name_error"), _body);
  column->addWidget(_nameError);
  column->addWidget(
      _field(VaultFormLogic::amount, QStringLiteral("AMOUNT (MOX)"), _logic->amountHint(), _body));
  // The cast holds because _field makes a QLineEdit for every field except the statement and the
  // note. The hint only suggests a keyboard layout and filters nothing; amountCheck still judges
  // the text.
  static_cast<QLineEdit*>(_inputs[VaultFormLogic::amount])
      ->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  _amountError = ui::fieldError(QStringLiteral("vault_form_amount_error"), _body);
  column->addWidget(_amountError);
  column->addWidget(_releaseRow(_body));
  column->addWidget(_field(VaultFormLogic::statement, QStringLiteral("PUBLIC STATEMENT (optional)"),
                           QStringLiteral("Visible on network after release (keep vague)"), _body));
  column->addWidget(
      _field(VaultFormLogic::note, QStringLiteral("PERSONAL NOTE (optional, encrypted)"),
             QStringLiteral("Encrypted with claim key — only beneficiary can read"), _body));
  column->addWidget(_family(_body));
  _formError = new QLabel(_body);
  _formError->setObjectName(QStringLiteral("vault_form_error"));
  _formError->setTextFormat(Qt::PlainText);
  _formError->setWordWrap(true);
  _formError->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border: 1px solid"
                                           " %2; border-radius: %3px; padding: 10px; }")
                                .arg(Theme::css(colors::redTint), Theme::css(colors::red))
                                .arg(radius::control));
  _formError->hide();
  column->addWidget(_formError);
  _create = new BusyButton(QStringLiteral("lock"), QStringLiteral("Create Vault"),
                           QStringLiteral("vault_form_create"), _body);
  // The returned task is not awaited. It runs on by itself and reports through changed and
  // completed.
  connect(_create, &QPushButton::clicked, _logic, [this] { _logic->submit(); });
  column->addWidget(_create);
  _scroll->setWidget(_body);
  // The form lies on the sheet's own colour, not in a darker box of the page's.
  _scroll->viewport()->setAutoFillBackground(false);
  _body->setAutoFillBackground(false);
  outer->addWidget(_scroll, 1);

  // Today's date is read each time the picker is called, so a form left open past midnight still
  // offers the right first day.
  _picker = [this] { return vault::pickDate(this, QDate::currentDate()); };
  connect(_logic, &VaultFormLogic::changed, this, &VaultFormSheet::_refresh);
  connect(_logic, &VaultFormLogic::textLoaded, this, [this](Field field, const QString& text) {
    QWidget* input = _inputs[static_cast<std::size_t>(field)];
    // Only one of the two casts fits any input. Setting a QLineEdit's text from code does not emit
    // textEdited, so a loaded draft is not taken for typing. A LinesEdit does emit textChanged,
    // and the logic ignores that because its text is already equal.
    if (auto* line = qobject_cast<QLineEdit*>(input)) line->setText(text);
    if (auto* lines = qobject_cast<vault::LinesEdit*>(input)) lines->setPlainText(text);
  });
  // Must be set before a vault can be submitted: without it submit would skip the dialog and clear
  // the drafts with the key never shown. The lambda uses this form, which owns the logic that
  // keeps it.
  _logic->setRevealKey([this](QString key, QString name) {
    return vault::revealKey(this, std::move(key), std::move(name));
  });
  // Shows the starting state at once. loadDrafts emits changed when it is through, and that brings
  // the next refresh.
  _refresh();
  _logic->loadDrafts();
}

// Wraps a new form in a sheet and returns it without waiting. `done` runs only after a vault was
// created, not when the sheet is closed in another way.
ui::Sheet* VaultFormSheet::open(QWidget* over, VaultFormLogic* logic, std::function<void()> done) {
  auto* form = new VaultFormSheet(logic);
  Sheet* sheet = Sheet::open(over, form);
  sheet->setObjectName(QStringLiteral("vault_form_sheet"));
  // The six release tiles and the family rows read better a little wider than the column.
  sheet->setMaxWidth(640);
  QObject::connect(logic, &VaultFormLogic::completed, sheet, [sheet, done = std::move(done)] {
    // The caller is told first, while the sheet is still open; only then does the sheet finish. An
    // empty function is allowed.
    if (done) done();
    sheet->finish(ModalLayer::kDismissed);
  });
  return sheet;
}

// Asked again after each updateGeometry in _refresh, so the sheet can follow rows that open or
// close. While the viewport has no width yet, 480 is used instead.
QSize VaultFormSheet::sizeHint() const {
  // As tall as the whole form, so the sheet grows to it (and scrolls past nine tenths).
  const int width = _scroll->viewport()->width() > 0 ? _scroll->viewport()->width() : 480;
  // Wrapped labels grow taller as the form gets narrower, so the height is asked for the actual
  // width where the body supports it.
  const int body =
      _body->hasHeightForWidth() ? _body->heightForWidth(width) : _body->sizeHint().height();
  // Item 0 of the outer layout is the heading, and one spacing lies between it and the scroll
  // area. The outer margins are 0, so nothing else is added. A further row in that layout would
  // have to be counted here too.
  return {width, body + layout()->itemAt(0)->sizeHint().height() + layout()->spacing()};
}

// Makes one labelled input and enters it in _inputs under its field, where the handler for loaded
// drafts looks it up. The statement and the note get a multi-line input, the others a single line.
QWidget* VaultFormSheet::_field(Field field, const QString& label, const QString& placeholder,
                                QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::xxs);
  column->addWidget(vault::fieldLabel(label, box));
  // Drops the 12 characters of "draft_vault_": "draft_vault_amount" becomes "vault_form_amount".
  const QString name = QStringLiteral("vault_form_") + VaultFormLogic::draftKey(field).mid(12);
  if (field == VaultFormLogic::statement || field == VaultFormLogic::note) {
    auto* lines = new vault::LinesEdit(name, placeholder, 2, box);
    connect(lines, &QPlainTextEdit::textChanged, _logic,
            [this, lines, field] { _logic->setText(field, lines->toPlainText()); });
    connect(lines, &vault::LinesEdit::submitted, _logic, [this] { _logic->submit(); });
    _inputs[static_cast<std::size_t>(field)] = lines;
    column->addWidget(lines);
  } else {
    auto* line = lineField(name, placeholder, box);
    // textEdited reports only what the user types, unlike textChanged, which would also report
    // texts set from code.
    connect(line, &QLineEdit::textEdited, _logic,
            [this, field](const QString& text) { _logic->setText(field, text); });
    connect(line, &QLineEdit::returnPressed, _logic, [this] { _logic->submit(); });
    _inputs[static_cast<std::size_t>(field)] = line;
    column->addWidget(line);
  }
  return box;
}

// Builds a stack of two pages: index 0 has the year tiles and the custom tile, index 1 the chosen
// day with its remove button. _refresh switches between them by whether the logic has a custom
// date.
QWidget* VaultFormSheet::_releaseRow(QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::xxs);
  column->addWidget(vault::fieldLabel(QStringLiteral("RELEASE DATE"), box));
  _release = new QStackedWidget(box);
  auto* tiles = new QWidget(_release);
  auto* row = new QHBoxLayout(tiles);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(space::xxs);
  // Takes over `top`, which the callers make without a parent. The two labels cover the button's
  // face, so both go through passClicks: a press on the text has to count for the tile.
  const auto tile = [tiles](const QString& objectName, QLabel* top, const QString& under) {
    auto* button = new RowButton(tiles);
    button->setObjectName(objectName);
    button->setMinimumHeight(56);
    auto* face = new QVBoxLayout(button);
    face->setContentsMargins(0, space::xs, 0, space::xs);
    face->setSpacing(0);
    top->setParent(button);
    top->setAlignment(Qt::AlignCenter);
    passClicks(top);
    // An icon label is fixed in size: unaligned it would stand in the tile's corner.
    face->addWidget(top, 0, Qt::AlignHCenter);
    auto* small = textLabel(under, TextRole::caption, button);
    small->setAlignment(Qt::AlignCenter);
    passClicks(small);
    face->addWidget(small);
    return button;
  };
  // Each tile is stored at the index of its number in kYearChoices. _refresh goes through both
  // arrays side by side, so their order must stay the same.
  for (std::size_t i = 0; i < VaultFormLogic::kYearChoices.size(); ++i) {
    const int years = VaultFormLogic::kYearChoices[i];
    auto* number = textLabel(QString::number(years), TextRole::bodyStrong, nullptr);
    _yearTiles[i] = tile(QStringLiteral("vault_form_years_%1").arg(years), number,
                         years == 1 ? QStringLiteral("yr") : QStringLiteral("yrs"));
    connect(_yearTiles[i], &QPushButton::clicked, _logic,
            [this, years] { _logic->chooseYears(years); });
    row->addWidget(_yearTiles[i], 1);
  }
  auto* calendarIcon =
      Theme::iconLabel(QStringLiteral("calendar_month"), 20, colors::textSecondary, nullptr);
  auto* custom = tile(QStringLiteral("vault_form_custom"), calendarIcon, QStringLiteral("Custom"));
  // Styled once as not selected and left so: as soon as a day is chosen, the page with this tile
  // gives way to the other one.
  custom->setStyleSheet(tileStyle(false));
  // Opening the picker changes nothing yet. The years chosen before stay in force until a day is
  // confirmed.
  connect(custom, &QPushButton::clicked, this, [this] { pickCustomDate(); });
  row->addWidget(custom, 1);
  _release->addWidget(tiles);

  auto* chosen = new QFrame(_release);
  chosen->setObjectName(QStringLiteral("vault_form_custom_row"));
  // Turns the button style into one for this frame, in both the plain and the hover rule. Naming
  // the frame also keeps the border off the labels inside it.
  chosen->setStyleSheet(tileStyle(true).replace(QStringLiteral("QPushButton"),
                                                QStringLiteral("#vault_form_custom_row")));
  auto* line = new QHBoxLayout(chosen);
  line->setContentsMargins(space::md, space::xs, space::xs, space::xs);
  line->setSpacing(space::xs);
  line->addWidget(Theme::iconLabel(QStringLiteral("event"), 20, colors::gold, chosen));
  _customText = textLabel(QString(), TextRole::bodyStrong, chosen);
  _customText->setObjectName(QStringLiteral("vault_form_custom_date"));
  line->addWidget(_customText, 1);
  auto* clear =
      iconButton(chosen, QStringLiteral("close"), QStringLiteral("vault_form_custom_clear"),
                 QStringLiteral("Remove the date"), 20);
  // Leads back to the tiles with none of them marked, because the logic then has neither a day nor
  // a number of years.
  connect(clear, &QPushButton::clicked, _logic, &VaultFormLogic::clearCustomDate);
  line->addWidget(clear);
  _release->addWidget(chosen);
  column->addWidget(_release);
  return box;
}

// Builds the rows even while the section is closed, since _refresh only shows or hides them.
// Loaded drafts can be filled in, and typed phrases survive closing the section.
QWidget* VaultFormSheet::_family(QWidget* parent) {
  auto* box = new QWidget(parent);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, space::xs, 0, 0);
  column->setSpacing(space::xs);
  auto* header = new RowButton(box);
  header->setObjectName(QStringLiteral("vault_form_family"));
  Theme::setRole(header, ButtonRole::text);
  auto* headerRow = new QHBoxLayout(header);
  headerRow->setContentsMargins(0, space::xxs, 0, space::xxs);
  auto* title = vault::fieldLabel(QStringLiteral("FAMILY VERIFICATION KEYS (optional)"), header);
  passClicks(title);
  headerRow->addWidget(title, 1);
  _familyArrow = Theme::iconLabel(QStringLiteral("expand_more"), 20, colors::textSecondary, header);
  passClicks(_familyArrow);
  headerRow->addWidget(_familyArrow);
  connect(header, &QPushButton::clicked, _logic, &VaultFormLogic::toggleFamily);
  column->addWidget(header);

  _familyRows = new QWidget(box);
  auto* rows = new QVBoxLayout(_familyRows);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(space::xs);
  auto* about = textLabel(QStringLiteral("Fallback phrases known only to family. Used for Stage-2 "
                                         "justice council claims. Hints are visible to council "
                                         "members."),
                          TextRole::secondary, _familyRows);
  about->setWordWrap(true);
  rows->addWidget(about);
  // Pairs each phrase with its hint, in the same grouping that requestFields uses.
  const std::array<std::pair<Field, Field>, 3> pairs{
      {{VaultFormLogic::phrase1, VaultFormLogic::hint1},
       {VaultFormLogic::phrase2, VaultFormLogic::hint2},
       {VaultFormLogic::phrase3, VaultFormLogic::hint3}}};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    auto* row = new QHBoxLayout;
    row->setSpacing(space::xs);
    const auto [phraseField, hintField] = pairs[i];
    auto* phrase = lineField(QStringLiteral("vault_form_phrase_%1").arg(i + 1),
                             QStringLiteral("Key phrase %1").arg(i + 1), _familyRows);
    // The phrase is masked while typed, whereas the hint beside it stays readable.
    phrase->setEchoMode(QLineEdit::Password);
    auto* hint = lineField(QStringLiteral("vault_form_hint_%1").arg(i + 1),
                           QStringLiteral("Hint %1").arg(i + 1), _familyRows);
    for (auto [line, field] : {std::pair{phrase, phraseField}, std::pair{hint, hintField}}) {
      // `field` comes from a structured binding, so it is copied into a capture of its own. The
      // lambda runs long after this loop has ended.
      connect(line, &QLineEdit::textEdited, _logic,
              [this, field = field](const QString& text) { _logic->setText(field, text); });
      connect(line, &QLineEdit::returnPressed, _logic, [this] { _logic->submit(); });
      _inputs[static_cast<std::size_t>(field)] = line;
    }
    // The stretch factors share the row 3 to 2: of 500 free pixels the phrase gets about 300 and
    // the hint 200.
    row->addWidget(phrase, 3);
    row->addWidget(hint, 2);
    rows->addLayout(row);
  }
  column->addWidget(_familyRows);
  return box;
}

// The form can be closed while the calendar is open, so a QPointer watches it across the wait.
QCoro::Task<void> VaultFormSheet::pickCustomDate() {
  QPointer<VaultFormSheet> self(this);
  auto picking = _picker();
  const std::optional<QDate> day = co_await std::move(picking);
  // `self` is tested before _logic is touched, because the member is gone together with the form.
  // Without a chosen day the former choice stays.
  if (self && day) _logic->chooseCustomDate(*day);
}

// Copies the whole state of the logic to the widgets, and can run any number of times with the
// same result. It leaves the text inputs alone, as they already hold what was typed or loaded.
void VaultFormSheet::_refresh() {
  const VaultFormLogic& l = *_logic;
  ui::showFieldError(_nameError, l.fieldError(VaultFormLogic::name));
  ui::showFieldError(_amountError, l.fieldError(VaultFormLogic::amount));
  _release->setCurrentIndex(l.customDate() ? 1 : 0);
  _customText->setText(l.customDateText());
  for (std::size_t i = 0; i < _yearTiles.size(); ++i) {
    // After a chosen day was removed the years are 0, which equals none of the choices, so all
    // tiles are drawn unselected.
    const bool selected = !l.customDate() && l.releaseYears() == VaultFormLogic::kYearChoices[i];
    _yearTiles[i]->setStyleSheet(tileStyle(selected));
    _yearTiles[i]->setProperty("selected", selected);
  }
  _familyRows->setVisible(l.familyExpanded());
  _familyArrow->setText(QString());
  _familyArrow->setPixmap(Theme::icon(l.familyExpanded() ? QStringLiteral("expand_less")
                                                         : QStringLiteral("expand_more"),
                                      20, colors::textSecondary)
                              .pixmap(20, 20));
  _formError->setText(l.formError());
  _formError->setVisible(!l.formError().isEmpty());
  // Stays busy after a success too, because the logic does not reset its flag before the sheet
  // closes.
  _create->setBusy(l.submitting());
  // Error texts and the family rows change the height of the form. This makes the surrounding
  // layout ask sizeHint again.
  updateGeometry();
}

}  // namespace mox::screens
