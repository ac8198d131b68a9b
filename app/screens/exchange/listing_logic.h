#pragma once
// The two forms of an own listing: the listing sheet, which puts coins into escrow as a new
// order or as the price of a service, and the edit sheet, which changes what an open listing
// asks in return and gives it more time. Each holds only what its sheet shows (the expiry
// choice, whether a request runs, the error under the form); the listing's three fields belong
// to the exchange screen and outlive the sheet, and the requests run in the screen's state, so
// they finish when the sheet is closed early.

#include <QObject>
#include <QString>

#include <array>
#include <optional>

#include "common/json/json.h"
#include "platform/lifeline.h"

namespace mox::screens {

class ExchangeLogic;

namespace exchange {

using json::Json;

// The lifetimes a listing can be given and the extensions an edit can ask for, in days.
inline constexpr std::array<int, 4> kDayChoices{1, 7, 14, 30};
inline constexpr int kDefaultDays = 7;

// Where a form's error stands: under the field it is about, or under the whole form (a refusal
// of the node's that is about no one field).
enum class FormField { none, amount, description, form };

// The amount as typed: a decimal number (sign, digits, point, exponent) that is finite and above
// 0, blanks around it allowed; nothing for anything else ("1,000", "nan", "inf", "-1", "").
std::optional<double> listingAmount(const QString& text);
// The description sent for a listing: trimmed, and for a service marked "[SERVICE] " unless it
// already begins with the marker in any letter case.
QString listingMemo(const QString& description, bool service);

class ListingSheetLogic : public QObject {
  Q_OBJECT
 public:
  ListingSheetLogic(ExchangeLogic* market, bool serviceMode, QObject* parent = nullptr);

  bool serviceMode() const { return _serviceMode; }
  int expiryDays() const { return _days; }
  bool submitting() const { return _submitting; }
  QString error() const { return _error; }
  FormField errorField() const { return _error.isEmpty() ? FormField::none : _errorField; }
  ExchangeLogic* market() const { return _market; }

 public Q_SLOTS:
  void setExpiryDays(int days);
  // Checks the fields and places the listing; nothing while one is on its way.
  void submit();

 Q_SIGNALS:
  void changed();
  // The listing is placed: the sheet closes.
  void done();

 private:
  ExchangeLogic* _market;
  bool _serviceMode;
  int _days = kDefaultDays;
  bool _submitting = false;
  QString _error;
  FormField _errorField = FormField::none;
  platform::Lifeline _lifeline;  // the sheet may close while the listing is on its way
};

class EditOrderLogic : public QObject {
  Q_OBJECT
 public:
  // `order`: one of the citizen's own listings, as the node sent it.
  EditOrderLogic(ExchangeLogic* market, Json order, QObject* parent = nullptr);

  // "150 MOX in escrow".
  QString amountLine() const;
  const QString& description() const { return _description; }
  int extensionDays() const { return _days; }
  bool saving() const { return _saving; }
  QString error() const { return _error; }
  FormField errorField() const { return _error.isEmpty() ? FormField::none : _errorField; }
  QString orderId() const;

 public Q_SLOTS:
  void setDescription(const QString& text);
  void setExtensionDays(int days);
  void save();

 Q_SIGNALS:
  void changed();
  void done();

 private:
  ExchangeLogic* _market;
  Json _order;
  QString _description;
  int _days = kDefaultDays;
  bool _saving = false;
  QString _error;
  FormField _errorField = FormField::none;
  platform::Lifeline _lifeline;
};

}  // namespace exchange
}  // namespace mox::screens
