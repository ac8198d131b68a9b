/*
 * Draws the backup page: two cards whose buttons open a create sheet or a restore sheet over the
 * screen. The screen owns one logic object, and each sheet it opens gets a fresh form built on
 * that logic. Input goes from the widgets into the form, the form signals a change, and the
 * sheet's refresh redraws from the form. When a form reports that it is done, the screen closes
 * the sheet, then shows a notice or, after a restore, a restart dialog whose end asks to leave the
 * page.
 */
#include "recovery/backup_restore_screen.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "ui_kit/banner.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"
#include "ui_kit/notice.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"
#include "wallet/wallet_widgets.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

// Used by both the scroll area and resizeEvent(), so the width that decides the cards' direction
// has the same cap as the page. It must not fall below kCardsInRow, or the cards could never stand
// side by side.
constexpr int kMaxWidth = 1080;
// From this content width the two cards stand side by side.
constexpr int kCardsInRow = 820;
constexpr int kSheetWidth = 560;

QLabel* wrapped(const QString& text, TextRole role, QWidget* parent) {
  auto* label = textLabel(text, role, parent);
  label->setWordWrap(true);
  return label;
}

// A masked password input with its own show/hide button beside it.
QWidget* passwordRow(QWidget* parent, const QString& objectName, const QString& hint,
                     QLineEdit** input, QPushButton** eye) {
  // Both `input` and `eye` are written through unchecked, so the caller must pass valid addresses.
  // The row owns the two widgets; the caller only keeps pointers. The eye's object name is derived
  // from the field's: "backup_password" gives "backup_password_eye".
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(space::xs);
  *input = new QLineEdit(row);
  (*input)->setObjectName(objectName);
  (*input)->setPlaceholderText(hint);
  (*input)->setEchoMode(QLineEdit::Password);
  (*input)->setMinimumHeight(44);
  layout->addWidget(*input, 1);
  *eye = iconButton(row, QStringLiteral("visibility"), objectName + QStringLiteral("_eye"),
                    QStringLiteral("Show password"), 22);
  layout->addWidget(*eye);
  return row;
}

// Icon and tooltip name what the next click does, not the present state: with `shown` true the
// text is readable and the button offers to hide it.
void showEye(QLineEdit* input, QPushButton* eye, bool shown) {
  input->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
  eye->setIcon(Theme::icon(shown ? QStringLiteral("visibility_off") : QStringLiteral("visibility"),
                           22, colors::textSecondary));
  eye->setToolTip(shown ? QStringLiteral("Hide password") : QStringLiteral("Show password"));
}

// A sheet's content column, at most a reading width wide.
QVBoxLayout* sheetColumn(QWidget* sheet) {
  sheet->setMaximumWidth(kSheetWidth);
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(space::sm);
  return column;
}

}  // namespace

// ---- the create sheet

CreateBackupSheet::CreateBackupSheet(CreateBackupForm* form, QWidget* parent)
    : QWidget(parent), _form(form) {
  setObjectName(QStringLiteral("backup_create_sheet"));
  // The form becomes a child of this widget and is deleted with it, so `_form` needs no deleting
  // by hand.
  _form->setParent(this);
  auto* column = sheetColumn(this);
  column->addWidget(textLabel(QStringLiteral("Create Encrypted Backup"), TextRole::title, this));
  column->addWidget(wrapped(QStringLiteral("Choose a strong password to encrypt the backup. You "
                                           "will need this password to restore — it cannot be "
                                           "recovered."),
                            TextRole::secondary, this));
  column->addWidget(passwordRow(this, QStringLiteral("backup_password"),
                                QStringLiteral("Backup password (min 8 chars)"), &_password,
                                &_eyes[0]));
  _passwordError = fieldError(QStringLiteral("backup_password_error"), this, TextRole::body);
  column->addWidget(_passwordError);
  column->addWidget(passwordRow(this, QStringLiteral("backup_confirm"),
                                QStringLiteral("Confirm password"), &_confirmation, &_eyes[1]));
  _error = fieldError(QStringLiteral("backup_create_error"), this, TextRole::body);
  column->addWidget(_error);
  _submit = new BusyButton(QStringLiteral("share"), QStringLiteral("Create & Share"),
                           QStringLiteral("backup_create_submit"), this);
  column->addWidget(_submit);

  connect(_password, &QLineEdit::textEdited, _form, &CreateBackupForm::setPassword);
  connect(_confirmation, &QLineEdit::textEdited, _form, &CreateBackupForm::setConfirmation);
  // The eye does not touch the field itself. It flips a flag in the form, which _refresh() reads
  // back through shown(); index 0 is the password and 1 the confirmation, as in `_eyes`.
  connect(_eyes[0], &QPushButton::clicked, _form, [this] { _form->toggleShown(0); });
  connect(_eyes[1], &QPushButton::clicked, _form, [this] { _form->toggleShown(1); });
  const auto submit = [this] { _form->submit(); };
  connect(_submit, &QPushButton::clicked, _form, submit);
  // Enter in the first field moves on while the confirmation is empty; otherwise it creates.
  connect(_password, &QLineEdit::returnPressed, _form, [this, submit] {
    if (_confirmation->text().isEmpty()) {
      _confirmation->setFocus(Qt::TabFocusReason);
    } else {
      submit();
    }
  });
  connect(_confirmation, &QLineEdit::returnPressed, _form, submit);
  connect(_form, &CreateBackupForm::changed, this, &CreateBackupSheet::_refresh);
  // `changed` tells only of later changes, so the first state is drawn by hand. This must come
  // after all the widgets are made, as _refresh() uses them unchecked.
  _refresh();
  _password->setFocus(Qt::OtherFocusReason);
}

// An error goes to just one of the two labels and the other gets an empty text, so an old message
// does not linger there: with errorOnPassword() true, `_passwordError` takes the message and
// `_error` an empty string.
void CreateBackupSheet::_refresh() {
  const CreateBackupForm& f = *_form;
  showEye(_password, _eyes[0], f.shown(0));
  showEye(_confirmation, _eyes[1], f.shown(1));
  const QString error = f.error().value_or(QString());
  showFieldError(_passwordError, f.errorOnPassword() ? error : QString());
  showFieldError(_error, f.errorOnPassword() ? QString() : error);
  _submit->setBusy(f.busy(), QStringLiteral("Encrypting…"));
  // The fields are locked while the work runs, so the typed password cannot be edited under it.
  _password->setEnabled(!f.busy());
  _confirmation->setEnabled(!f.busy());
}

// ---- the restore sheet

RestoreBackupSheet::RestoreBackupSheet(RestoreBackupForm* form, QWidget* parent)
    : QWidget(parent), _form(form) {
  setObjectName(QStringLiteral("backup_restore_sheet"));
  _form->setParent(this);
  auto* column = sheetColumn(this);
  column->addWidget(textLabel(QStringLiteral("Restore from Backup"), TextRole::title, this));
  auto* warning = wrapped(QStringLiteral("This will replace your current identity and data. The "
                                         "app must be restarted after restoring."),
                          TextRole::body, this);
  warning->setObjectName(QStringLiteral("backup_restore_warning"));
  warning->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::amber)));
  column->addWidget(warning);

  _fileRow = new RowButton(this);
  _fileRow->setObjectName(QStringLiteral("backup_file_row"));
  _fileRow->setCursor(Qt::PointingHandCursor);
  _fileRow->setMinimumHeight(56);
  // The rules name the button's id so that they do not spill over to the widgets inside it. Each
  // arg() call fills the lowest numbers still open: the first takes %1 and %2, then the radius
  // goes to %3 and the pressed colour to %4.
  _fileRow->setStyleSheet(QStringLiteral("QPushButton#backup_file_row { background: %1; border: "
                                         "1px solid %2; border-radius: %3px; padding: 0; }"
                                         "QPushButton#backup_file_row:hover { background: %4; }")
                              .arg(Theme::css(colors::raised), Theme::css(colors::border))
                              .arg(radius::control)
                              .arg(Theme::css(colors::pressed)));
  auto* row = new QHBoxLayout(_fileRow);
  row->setContentsMargins(space::md, space::sm, space::md, space::sm);
  row->setSpacing(space::sm);
  _fileIcon = Theme::iconLabel(QStringLiteral("folder_open"), 22, colors::gold, _fileRow);
  passClicks(_fileIcon);
  row->addWidget(_fileIcon);
  auto* spinner = new BusyIndicator(_fileRow, 20, 2);
  passClicks(spinner);
  _fileSpinner = spinner;
  row->addWidget(spinner);
  // Cut in its middle at the width the row gives it, so that the ".moxbak" end stays in view.
  _fileText = new ElidedLabel(1, _fileRow);
  Theme::setRole(_fileText, TextRole::body);
  _fileText->setElideMode(Qt::ElideMiddle);
  _fileText->setObjectName(QStringLiteral("backup_file_name"));
  passClicks(_fileText);
  row->addWidget(_fileText, 1);
  column->addWidget(_fileRow);

  QPushButton* eye = nullptr;
  column->addWidget(passwordRow(this, QStringLiteral("backup_restore_password"),
                                QStringLiteral("Backup password"), &_password, &eye));
  _eye = eye;
  _error = fieldError(QStringLiteral("backup_restore_error"), this, TextRole::body);
  column->addWidget(_error);
  _submit = new BusyButton(QStringLiteral("restore"), QStringLiteral("Restore Backup"),
                           QStringLiteral("backup_restore_submit"), this);
  column->addWidget(_submit);

  connect(_fileRow, &QPushButton::clicked, _form, [this] { _form->chooseFile(); });
  connect(_password, &QLineEdit::textEdited, _form, &RestoreBackupForm::setPassword);
  connect(_eye, &QPushButton::clicked, _form, &RestoreBackupForm::toggleShown);
  // The check stands here because Enter in the password field gets to this lambda without passing
  // the button, so the button's disabled state alone would not stop it.
  const auto submit = [this] {
    if (_form->canRestore()) _form->submit();
  };
  connect(_submit, &QPushButton::clicked, _form, submit);
  connect(_password, &QLineEdit::returnPressed, _form, submit);
  connect(_form, &RestoreBackupForm::changed, this, &RestoreBackupSheet::_refresh);
  _refresh();
}

void RestoreBackupSheet::_refresh() {
  const RestoreBackupForm& f = *_form;
  _fileRow->setEnabled(f.canChoose());
  _fileSpinner->setVisible(f.choosing());
  _fileIcon->setVisible(!f.choosing());
  // Choosing wins over a file already held: while another one is being picked the row reads
  // "Opening…", even if hasFile() is still true for the first.
  const QString text = f.choosing()   ? QStringLiteral("Opening…")
                       : f.hasFile() ? f.fileName()
                                     : QStringLiteral("Tap to choose .moxbak file");
  _fileText->setToolTip(f.hasFile() ? f.fileName() : QString());
  _fileText->setFullText(text);
  _fileText->setAccessibleName(text);
  // The icon is set as label text by its name, so without the icons the bare word would be seen;
  // the text is then left as it was and only the colour below tells the state.
  if (Theme::iconsAvailable()) {
    _fileIcon->setText(f.hasFile() ? QStringLiteral("check_circle")
                                   : QStringLiteral("folder_open"));
  }
  _fileIcon->setStyleSheet(QStringLiteral("color: %1; background: transparent;")
                               .arg(Theme::css(f.hasFile() ? colors::green : colors::gold)));
  showEye(_password, _eye, f.shown());
  showFieldError(_error, f.error().value_or(QString()));
  _submit->setBusy(f.restoring(), QStringLiteral("Restoring…"));
  // While restoring, the button stays as setBusy() left it; enabling it here could undo the busy
  // state.
  if (!f.restoring()) _submit->setEnabled(f.canRestore());
}

// ---- the screen

BackupRestoreScreen::BackupRestoreScreen(BackupRestoreLogic* logic, QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("backup_restore_page"));
  _logic->setParent(this);
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->setSpacing(0);
  auto* bar = new AppBar(QStringLiteral("Backup & Restore"), true, this);
  connect(bar, &AppBar::backRequested, this, &BackupRestoreScreen::backRequested);
  fill->addWidget(bar);
  auto page = centredScroll(this, QStringLiteral("backup_scroll"), kMaxWidth);
  auto* column = new QVBoxLayout(page.content);
  column->setContentsMargins(0, space::xs, 0, space::md);
  column->setSpacing(space::md);
  // A plain QBoxLayout, because resizeEvent() switches its direction. It is a column until the
  // first resize tells the width.
  _cards = new QBoxLayout(QBoxLayout::TopToBottom);
  _cards->setSpacing(space::md);

  auto* create = new Card(page.content);
  create->setObjectName(QStringLiteral("backup_create_card"));
  auto* createTitle = new QHBoxLayout;
  createTitle->setSpacing(space::xs);
  createTitle->addWidget(Theme::iconLabel(QStringLiteral("enhanced_encryption"), 22,
                                          colors::gold, create));
  createTitle->addWidget(textLabel(QStringLiteral("Create Backup"), TextRole::title, create), 1);
  create->body()->addLayout(createTitle);
  create->body()->addWidget(wrapped(
      QStringLiteral("Creates an encrypted .moxbak file containing your full quendal identity — "
                     "protected with AES-256-GCM and a password-derived key."),
      TextRole::secondary, create));
  for (const char* line : {"Ed25519 & X25519 identity keys", "Contacts & message history",
                           "Wallet balance & transaction history",
                           "All app settings & preferences"}) {
    create->body()->addWidget(wrapped(QStringLiteral("•  ") + QString::fromUtf8(line),
                                      TextRole::body, create));
  }
  // Takes up the spare height above the button. Side by side the cards share one height, and this
  // keeps both buttons at the bottom edge though the texts differ in length.
  create->body()->addStretch(1);
  _create = new BusyButton(QStringLiteral("lock"), QStringLiteral("Create Encrypted Backup"),
                           QStringLiteral("backup_create"), create);
  connect(_create, &QPushButton::clicked, this, [this] { openCreateSheet(); });
  create->body()->addWidget(_create);
  _cards->addWidget(create, 1);

  auto* restore = new Card(page.content);
  restore->setObjectName(QStringLiteral("backup_restore_card"));
  auto* restoreTitle = new QHBoxLayout;
  restoreTitle->setSpacing(space::xs);
  restoreTitle->addWidget(
      Theme::iconLabel(QStringLiteral("settings_backup_restore"), 22, colors::gold, restore));
  restoreTitle->addWidget(
      textLabel(QStringLiteral("Restore from Backup"), TextRole::title, restore), 1);
  restore->body()->addLayout(restoreTitle);
  restore->body()->addWidget(wrapped(
      QStringLiteral("Restore your identity and data from a .moxbak file. All current data on "
                     "this device will be replaced. A restart is required to complete "
                     "restoration."),
      TextRole::secondary, restore));
  restore->body()->addStretch(1);
  _restore = new BusyButton(QStringLiteral("folder_open"), QStringLiteral("Restore from File"),
                            QStringLiteral("backup_restore"), restore);
  connect(_restore, &QPushButton::clicked, this, [this] { openRestoreSheet(); });
  restore->body()->addWidget(_restore);
  _cards->addWidget(restore, 1);

  column->addLayout(_cards);
  column->addStretch(1);
  fill->addWidget(page.scroll, 1);

  connect(_logic, &BackupRestoreLogic::changed, this, &BackupRestoreScreen::_refresh);
  _refresh();
}

// Asks the layout itself instead of a separate flag, so the answer is what resizeEvent() last set.
bool BackupRestoreScreen::cardsSideBySide() const {
  return _cards->direction() == QBoxLayout::LeftToRight;
}

// Gives null while a backup is already being made, so callers must check the result. Otherwise
// each call builds a new form, and what was typed into an earlier sheet is not carried over.
Sheet* BackupRestoreScreen::openCreateSheet() {
  if (_logic->creating()) return nullptr;
  auto* content = new CreateBackupSheet(new CreateBackupForm(_logic));
  Sheet* sheet = Sheet::open(this, content);
  // The handler may run when the sheet or the screen is already gone; a QPointer turns null then,
  // and each step is skipped on its own. The notice is shown on the screen, as the sheet is
  // closing.
  QPointer<Sheet> open = sheet;
  QPointer<BackupRestoreScreen> self(this);
  connect(content->form(), &CreateBackupForm::done, sheet, [open, self] {
    if (open) open->finish(ModalLayer::kDismissed);
    if (self) Notice::show(self, QStringLiteral("Backup created"), std::chrono::seconds(3),
                           Notice::Kind::success);
  });
  return sheet;
}

// Works like openCreateSheet(), with null while a restore is running. Its success ends in a dialog
// that has to be answered, not in a passing notice, because the user still has to restart the app.
Sheet* BackupRestoreScreen::openRestoreSheet() {
  if (_logic->restoring()) return nullptr;
  auto* content = new RestoreBackupSheet(new RestoreBackupForm(_logic));
  Sheet* sheet = Sheet::open(this, content);
  QPointer<Sheet> open = sheet;
  QPointer<BackupRestoreScreen> self(this);
  connect(content->form(), &RestoreBackupForm::done, sheet, [open, self] {
    // The sheet is finished first, so that the dialog is not opened over a sheet still in use.
    if (open) open->finish(ModalLayer::kDismissed);
    if (self) self->_showRestartDialog();
  });
  return sheet;
}

// Nothing here restarts the app; the text asks the user to. Whatever result the dialog finishes
// with, the screen then emits backRequested().
void BackupRestoreScreen::_showRestartDialog() {
  Dialog::Options options;
  options.title = QStringLiteral("Restore Complete");
  options.text = QStringLiteral(
      "Your identity, keys, and data have been restored.\n\nPlease close and reopen the app to "
      "finish — your restored wallet will be active on next launch.");
  options.confirmLabel = QStringLiteral("OK, I'll restart");
  auto* dialog = Dialog::open(this, options);
  dialog->setObjectName(QStringLiteral("backup_restart_dialog"));
  // Only its button closes it.
  dialog->setDismissible(false);
  QPointer<BackupRestoreScreen> self(this);
  connect(dialog, &ModalLayer::finished, this, [self] {
    if (self) Q_EMIT self->backRequested();
  });
}

// Both buttons follow the shared logic and not the sheets, so the cards show running work even
// with no sheet open.
void BackupRestoreScreen::_refresh() {
  _create->setBusy(_logic->creating(), QStringLiteral("Encrypting…"));
  _restore->setBusy(_logic->restoring(), QStringLiteral("Restoring…"));
}

// Key_Back is the back key of Android devices and acts like Escape. Returning early leaves the
// event accepted, so a parent widget does not answer the same press again; other keys take
// QWidget's usual way.
void BackupRestoreScreen::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
    Q_EMIT backRequested();
    return;
  }
  QWidget::keyPressEvent(event);
}

void BackupRestoreScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The room for the cards is the width less space::lg on both sides, capped at 1080. From 820 on
  // they form a row: 819 gives a column, 820 a row, and 1500 is cut to 1080 and is still a row.
  const int available = std::min(width() - 2 * space::lg, kMaxWidth);
  _cards->setDirection(available >= kCardsInRow ? QBoxLayout::LeftToRight
                                                : QBoxLayout::TopToBottom);
}

}  // namespace mox::screens
