/*
 * Shows a guardian the citizens who named them, a field for the recovery code and a button to
 * approve. The widgets pass clicks and typing to the logic object, and each change it signals
 * redraws the whole sheet from its state. Depending on that state the sheet shows a loading row,
 * an error with a retry, an empty message or the form. The first load starts in the constructor,
 * after the signal is connected.
 */
#include "recovery/guardian_approval_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui_kit/busy_indicator.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"
#include "wallet/wallet_widgets.h"

namespace mox::screens {

using namespace mox::ui;

GuardianApprovalSheet::GuardianApprovalSheet(GuardianApprovalLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("guardian_approval"));
  _logic->setParent(this);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);
  column->addWidget(textLabel(QStringLiteral("Approve a Recovery"), TextRole::title, this));
  auto* intro = textLabel(
      QStringLiteral("A citizen who named you as a guardian has lost access. Ask them for the "
                     "recovery code their new device shows, and approve only once you have "
                     "spoken to them yourself."),
      TextRole::secondary, this);
  intro->setWordWrap(true);
  column->addWidget(intro);

  // This row, the error row, the empty message and the form are all built once; _refresh() shows
  // one of the four at a time.
  _loading = new QWidget(this);
  auto* loadingRow = new QHBoxLayout(_loading);
  loadingRow->setContentsMargins(0, space::xs, 0, space::xs);
  loadingRow->addWidget(new BusyIndicator(_loading, 18, 2));
  loadingRow->addWidget(
      textLabel(QStringLiteral("Finding the citizens you guard…"), TextRole::secondary, _loading),
      1);
  column->addWidget(_loading);

  _failed = new QWidget(this);
  auto* failedRow = new QHBoxLayout(_failed);
  failedRow->setContentsMargins(0, 0, 0, 0);
  _failedText = textLabel(QString(), TextRole::body, _failed);
  _failedText->setObjectName(QStringLiteral("approval_load_error"));
  _failedText->setWordWrap(true);
  _failedText->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::red)));
  failedRow->addWidget(_failedText, 1);
  auto* retry = new QPushButton(QStringLiteral("Retry"), _failed);
  retry->setObjectName(QStringLiteral("approval_retry"));
  Theme::setRole(retry, ButtonRole::outlined);
  connect(retry, &QPushButton::clicked, _logic, &GuardianApprovalLogic::load);
  failedRow->addWidget(retry);
  column->addWidget(_failed);

  _empty =
      textLabel(QStringLiteral("Nobody has named you as a guardian yet."), TextRole::body, this);
  _empty->setObjectName(QStringLiteral("approval_empty"));
  column->addWidget(_empty);

  _form = new QWidget(this);
  auto* form = new QVBoxLayout(_form);
  form->setContentsMargins(0, 0, 0, 0);
  form->setSpacing(space::xs);
  form->addWidget(textLabel(QStringLiteral("CITIZEN"), TextRole::caption, _form));
  _citizens = new QVBoxLayout;
  _citizens->setSpacing(space::xs);
  form->addLayout(_citizens);
  form->addSpacing(space::xs);
  form->addWidget(textLabel(QStringLiteral("RECOVERY CODE"), TextRole::caption, _form));
  _code = new QLineEdit(_form);
  _code->setObjectName(QStringLiteral("approval_code"));
  _code->setPlaceholderText(QStringLiteral("RECOVERY-XXXXXXXXXXXXXXXX"));
  _code->setFont(Theme::monoFont(type::body));
  // textEdited fires for typing but not for setText(), so when _refresh() writes the code back
  // into the field it does not call setCode() again.
  connect(_code, &QLineEdit::textEdited, _logic, &GuardianApprovalLogic::setCode);
  connect(_code, &QLineEdit::returnPressed, _logic, &GuardianApprovalLogic::approve);
  form->addWidget(_code);
  column->addWidget(_form);

  _result = textLabel(QString(), TextRole::body, this);
  _result->setObjectName(QStringLiteral("approval_result"));
  _result->setWordWrap(true);
  column->addWidget(_result);

  _approve = new BusyButton(QStringLiteral("verified_user"), QStringLiteral("Approve Recovery"),
                            QStringLiteral("approval_submit"), this);
  connect(_approve, &QPushButton::clicked, _logic, &GuardianApprovalLogic::approve);
  column->addWidget(_approve);
  auto* close = new QPushButton(QStringLiteral("Close"), this);
  close->setObjectName(QStringLiteral("approval_close"));
  Theme::setRole(close, ButtonRole::text);
  connect(close, &QPushButton::clicked, this, &GuardianApprovalSheet::closeRequested);
  column->addWidget(close, 0, Qt::AlignHCenter);

  connect(_logic, &GuardianApprovalLogic::changed, this, &GuardianApprovalSheet::_refresh);
  _refresh();
  // Until a load begins, the logic looks like a finished load with no citizens, so the refresh
  // above picks the empty message. load() runs at once up to its first wait and signals `changed`
  // on the way, which puts the loading row in its place before anything is painted. The returned
  // task is not kept; the coroutine runs on without it.
  _logic->load();
}

Sheet* GuardianApprovalSheet::open(QWidget* over, const QString& ownId, const QString& citizenId,
                                   ApprovalServices services) {
  auto* content =
      new GuardianApprovalSheet(new GuardianApprovalLogic(ownId, citizenId, std::move(services)));
  Sheet* sheet = Sheet::open(over, content);
  QPointer<Sheet> open = sheet;
  // The sheet is the context object, so the connection ends with it, and the QPointer guards the
  // call to finish().
  connect(content, &GuardianApprovalSheet::closeRequested, sheet, [open] {
    if (open) open->finish(ModalLayer::kDismissed);
  });
  return sheet;
}

QPushButton* GuardianApprovalSheet::_citizenChoice(int index, const QString& citizenId,
                                                   bool chosen) {
  // Each row needs its own name because the style rule selects by it: "#approval_citizen_0" draws
  // the border on that button only, not on its neighbours or on the labels inside.
  const QString name = QStringLiteral("approval_citizen_%1").arg(index);
  auto* choice = new RowButton(_form);
  choice->setObjectName(name);
  choice->setCursor(Qt::PointingHandCursor);
  choice->setAccessibleName(citizenId);
  choice->setStyleSheet(QStringLiteral("QPushButton#%1 { background: %2; border: %3px solid %4;"
                                       " border-radius: %5px; padding: 0; }"
                                       "QPushButton#%1:hover { background: %6; }")
                            .arg(name, Theme::css(colors::raised))
                            .arg(chosen ? 2 : 1)
                            .arg(Theme::css(chosen ? colors::gold : colors::border))
                            .arg(radius::control)
                            .arg(Theme::css(colors::pressed)));
  auto* row = new QHBoxLayout(choice);
  row->setContentsMargins(space::sm, space::xs, space::sm, space::xs);
  row->setSpacing(space::sm);
  auto* mark = Theme::iconLabel(
      chosen ? QStringLiteral("radio_button_checked") : QStringLiteral("radio_button_unchecked"),
      20, chosen ? colors::gold : colors::textFaint, choice);
  passClicks(mark);
  row->addWidget(mark);
  auto* id = textLabel(citizenId, TextRole::mono, choice);
  id->setFont(Theme::monoFont(type::body));
  id->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::text)));
  passClicks(id);
  row->addWidget(id, 1);
  // The row remembers its index, not the id, so it is right only for the list it was built from.
  // _refresh() rebuilds the rows whenever that list changes.
  connect(choice, &QPushButton::clicked, _logic, [this, index] { _logic->select(index); });
  return choice;
}

void GuardianApprovalSheet::_refresh() {
  const GuardianApprovalLogic& l = *_logic;
  const bool listed = !l.loading() && l.loadError().isEmpty();
  _loading->setVisible(l.loading());
  _failed->setVisible(!l.loading() && !l.loadError().isEmpty());
  _failedText->setText(l.loadError());
  _empty->setVisible(listed && l.guarding().isEmpty());
  _form->setVisible(listed && !l.guarding().isEmpty());

  // Each accepted keystroke in the code field also signals a change. Comparing with what was last
  // drawn keeps the rows, and any keyboard focus on them, in place unless the list or the
  // selection is really different.
  if (_shownCitizens != l.guarding() || _shownSelection != l.selected()) {
    _shownCitizens = l.guarding();
    _shownSelection = l.selected();
    clearLayout(_citizens);
    for (int i = 0; i < _shownCitizens.size(); ++i) {
      _citizens->addWidget(_citizenChoice(i, _shownCitizens.at(i), i == l.selected()));
    }
  }
  // Compared in the logic's own form, trimmed and in capitals. If the user types "recovery-1a",
  // the logic holds "RECOVERY-1A"; the two match, so the field is left as typed and the cursor
  // does not jump to the end.
  if (_code->text().trimmed().toUpper() != l.code()) _code->setText(l.code());

  _result->setText(l.result());
  _result->setVisible(!l.result().isEmpty());
  _result->setStyleSheet(
      QStringLiteral("color: %1;").arg(Theme::css(l.approved() ? colors::green : colors::red)));
  // The button stands outside `_form`, so the form's condition has to be repeated for it.
  _approve->setVisible(listed && !l.guarding().isEmpty());
  _approve->setBusy(l.submitting());
  // During a request the button stays as setBusy() left it; afterwards it again needs a citizen
  // and a code.
  if (!l.submitting()) _approve->setEnabled(l.canApprove());
}

}  // namespace mox::screens
