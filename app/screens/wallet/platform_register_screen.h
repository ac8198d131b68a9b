#pragma once
// The page that registers a website as a MOX Login platform: the form (domain, callback URL,
// "Register & Pay Fee" after the fee dialog) and, once registered, the one view of the result:
// the kit download (a kit that cannot be prepared says so under its button), the embed snippet
// and the manual values, each copyable; on a wide page the kit and the embed stand side by side.
// Enter moves from the domain to the callback URL and submits from there; Escape goes back.

#include <QWidget>

#include <qcoro/qcorotask.h>

#include "wallet/platform_register_logic.h"

class QBoxLayout;
class QLabel;
class QLineEdit;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace mox::ui {
class BusyButton;
}

namespace mox::screens {

class PlatformRegisterScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes ownership of `logic`.
  explicit PlatformRegisterScreen(PlatformRegisterLogic* logic = new PlatformRegisterLogic(),
                                  QWidget* parent = nullptr);
  PlatformRegisterLogic* logic() const { return _logic; }
  // The result's kit and embed cards stand side by side from this page width on.
  static constexpr int kResultTwoColumnsFrom = 1200;
  static constexpr int kResultWideWidth = 1240;

  // The fee dialog (public for the screenshots).
  QCoro::Task<bool> askFee(QString domain, qint64 feeSeeds);
  void submit();

 Q_SIGNALS:
  void backRequested();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _refresh();
  void _buildResult();
  void _placeResultCards();
  // A framed value with its label and a copy button.
  QWidget* _valueBox(const QString& label, const QString& value, const QString& name,
                     bool sensitive, QWidget* parent);

  PlatformRegisterLogic* _logic;
  QStackedWidget* _views = nullptr;
  QLineEdit* _domain = nullptr;
  QLineEdit* _callback = nullptr;
  QLabel* _error = nullptr;
  ui::BusyButton* _register = nullptr;
  QScrollArea* _resultScroll = nullptr;
  QWidget* _resultContent = nullptr;
  QVBoxLayout* _resultColumn = nullptr;
  QBoxLayout* _resultCards = nullptr;  // the kit and the embed cards
  ui::BusyButton* _download = nullptr;
  QLabel* _kitError = nullptr;
  bool _resultBuilt = false;
};

}  // namespace mox::screens
