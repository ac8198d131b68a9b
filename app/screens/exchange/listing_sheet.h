#pragma once
// The listing sheet (a new order, or a service at a price) and the edit sheet of an own open
// listing, as the contents of the UI kit's bottom sheet. Enter in a field submits the form
// (Shift+Enter breaks a description's line); errors stand under the field they are about, the
// node's refusal under the form; the button turns into a spinner while the request runs.

#include <QWidget>

#include "exchange/listing_logic.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace mox::ui {
class BusyButton;
class Sheet;
}  // namespace mox::ui

namespace mox::screens::exchange {

class DayTiles;

class ListingSheet : public QWidget {
  Q_OBJECT
 public:
  // Takes `logic` as its child.
  explicit ListingSheet(ListingSheetLogic* logic, QWidget* parent = nullptr);
  ListingSheetLogic* logic() const { return _logic; }
  // Opens the sheet over the screen that holds `over`; it closes once the listing is placed.
  static ui::Sheet* open(QWidget* over, ExchangeLogic* market, bool serviceMode);

 private:
  void _refresh();

  ListingSheetLogic* _logic;
  QLabel* _balance = nullptr;
  QLineEdit* _amount = nullptr;
  QLabel* _amountError = nullptr;
  QPlainTextEdit* _description = nullptr;
  QLabel* _descriptionError = nullptr;
  QLineEdit* _payment = nullptr;
  DayTiles* _days = nullptr;
  QLabel* _error = nullptr;
  ui::BusyButton* _submit = nullptr;
};

class EditOrderSheet : public QWidget {
  Q_OBJECT
 public:
  explicit EditOrderSheet(EditOrderLogic* logic, QWidget* parent = nullptr);
  EditOrderLogic* logic() const { return _logic; }
  static ui::Sheet* open(QWidget* over, ExchangeLogic* market, const Json& order);

 private:
  void _refresh();

  EditOrderLogic* _logic;
  QPlainTextEdit* _description = nullptr;
  QLabel* _descriptionError = nullptr;
  DayTiles* _days = nullptr;
  QLabel* _error = nullptr;
  ui::BusyButton* _save = nullptr;
};

}  // namespace mox::screens::exchange
