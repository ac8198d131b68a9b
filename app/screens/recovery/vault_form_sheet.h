#pragma once
// The new-vault sheet over the Vault tab, and the dialog that shows a created vault's claim key
// once. The sheet's form scrolls inside a sheet at most nine tenths of the window high; Enter in
// a field creates the vault, Shift+Enter breaks a line of the statement or the note.

#include <QDate>
#include <QWidget>

#include <array>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "recovery/vault_form_logic.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;

namespace mox::ui {
class Dialog;
class Sheet;
}  // namespace mox::ui

namespace mox::ui {
class BusyButton;
}  // namespace mox::ui

namespace mox::screens {

using ui::BusyButton;

namespace vault {
class LinesEdit;

// The key dialog: the key in large letters, who it is for, a copy button, and "I've Saved It",
// which only a ticked "I have saved this key safely" lets through. Tapping beside it or Escape
// does not close it.
ui::Dialog* openKeyReveal(QWidget* over, const QString& claimKey, const QString& beneficiary);
QCoro::Task<void> revealKey(QWidget* over, QString claimKey, QString beneficiary);

// The date picker: tomorrow to 1 January 2150, a year ahead shown first. No date when it was
// closed without one.
QCoro::Task<std::optional<QDate>> pickDate(QWidget* over, QDate today);
}  // namespace vault

class VaultFormSheet : public QWidget {
  Q_OBJECT
 public:
  VaultFormSheet(VaultFormLogic* logic, QWidget* parent = nullptr);

  // Opens the sheet over `over`; `done` runs once the vault exists and its key was shown, and
  // the sheet then closes.
  static ui::Sheet* open(QWidget* over, VaultFormLogic* logic, std::function<void()> done);

  VaultFormLogic* logic() const { return _logic; }
  QSize sizeHint() const override;
  // The picker the "Custom" tile opens (the real one unless a test gives another).
  void setPicker(std::function<QCoro::Task<std::optional<QDate>>()> picker) {
    _picker = std::move(picker);
  }
  QCoro::Task<void> pickCustomDate();

 private:
  QWidget* _field(VaultFormLogic::Field field, const QString& label, const QString& placeholder,
                  QWidget* parent);
  QWidget* _releaseRow(QWidget* parent);
  QWidget* _family(QWidget* parent);
  void _refresh();

  VaultFormLogic* _logic;
  std::function<QCoro::Task<std::optional<QDate>>()> _picker;
  QScrollArea* _scroll = nullptr;
  QWidget* _body = nullptr;
  std::array<QWidget*, VaultFormLogic::kFields> _inputs{};
  QLabel* _nameError = nullptr;
  QLabel* _amountError = nullptr;
  QStackedWidget* _release = nullptr;
  std::array<QPushButton*, 5> _yearTiles{};
  QLabel* _customText = nullptr;
  QWidget* _familyRows = nullptr;
  QLabel* _familyArrow = nullptr;
  QLabel* _formError = nullptr;
  BusyButton* _create = nullptr;
};

}  // namespace mox::screens
