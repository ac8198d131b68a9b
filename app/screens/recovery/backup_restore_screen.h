#pragma once
// The backup screen: a card to write an encrypted backup and one to restore from a file, each
// opening its sheet; a wide window sets the two cards side by side. Enter in a sheet's password
// field presses its button (the create sheet's first field moves on while the confirmation is
// empty); Escape closes a sheet, then the screen.

#include <QWidget>

#include "recovery/backup_restore_logic.h"

class QBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace mox::ui {
class Sheet;
}

namespace mox::ui {
class BusyButton;
class ElidedLabel;
}  // namespace mox::ui

namespace mox::screens {

using ui::BusyButton;

// The create sheet's content, drawn from its form.
class CreateBackupSheet : public QWidget {
  Q_OBJECT
 public:
  explicit CreateBackupSheet(CreateBackupForm* form, QWidget* parent = nullptr);
  CreateBackupForm* form() const { return _form; }

 private:
  void _refresh();
  CreateBackupForm* _form;
  QLineEdit* _password = nullptr;
  QLineEdit* _confirmation = nullptr;
  QPushButton* _eyes[2] = {nullptr, nullptr};
  QLabel* _passwordError = nullptr;
  QLabel* _error = nullptr;
  BusyButton* _submit = nullptr;
};

// The restore sheet's content, drawn from its form.
class RestoreBackupSheet : public QWidget {
  Q_OBJECT
 public:
  explicit RestoreBackupSheet(RestoreBackupForm* form, QWidget* parent = nullptr);
  RestoreBackupForm* form() const { return _form; }

 private:
  void _refresh();
  RestoreBackupForm* _form;
  QPushButton* _fileRow = nullptr;
  QLabel* _fileIcon = nullptr;
  QWidget* _fileSpinner = nullptr;
  ui::ElidedLabel* _fileText = nullptr;
  QLineEdit* _password = nullptr;
  QPushButton* _eye = nullptr;
  QLabel* _error = nullptr;
  BusyButton* _submit = nullptr;
};

class BackupRestoreScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes ownership of `logic`.
  explicit BackupRestoreScreen(BackupRestoreLogic* logic, QWidget* parent = nullptr);
  BackupRestoreLogic* logic() const { return _logic; }
  bool cardsSideBySide() const;

  ui::Sheet* openCreateSheet();
  ui::Sheet* openRestoreSheet();

 Q_SIGNALS:
  void backRequested();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _refresh();
  void _showRestartDialog();

  BackupRestoreLogic* _logic;
  QBoxLayout* _cards = nullptr;
  BusyButton* _create = nullptr;
  BusyButton* _restore = nullptr;
};

}  // namespace mox::screens
