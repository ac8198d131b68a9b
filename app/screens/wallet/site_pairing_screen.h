#pragma once
// The page that links the citizen's MOX ID to a website: six one-digit boxes (a paste, by the
// shortcut or the context menu, fills them all), the error box, Continue, and the dialogs that
// confirm the site and set the site password. Enter continues; Escape goes back. A refusal opens
// its dialog first; the error box under the digits keeps the same words once that dialog closes,
// so they are never read twice at once.

#include <QWidget>

#include <array>
#include <optional>

#include <qcoro/qcorotask.h>

#include "wallet/site_pairing_logic.h"

class QLabel;
class QLineEdit;

namespace mox::ui {
class BusyButton;
}

namespace mox::screens {

class SitePairingScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes ownership of `logic`.
  explicit SitePairingScreen(SitePairingLogic* logic = new SitePairingLogic(),
                             QWidget* parent = nullptr);
  SitePairingLogic* logic() const { return _logic; }
  QLineEdit* box(int index) const { return _boxes[static_cast<std::size_t>(index)]; }

  // The dialogs the flow opens (public for the screenshots).
  QCoro::Task<bool> askConfirm(QString domain);
  QCoro::Task<std::optional<QString>> askPassword(QString domain);
  void showErrorDialog(const QString& message);

 Q_SIGNALS:
  void backRequested();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void _refresh();
  void _showDigits();
  void _linked(const QString& domain);

  SitePairingLogic* _logic;
  std::array<QLineEdit*, SitePairingLogic::kDigits> _boxes{};
  QWidget* _error = nullptr;
  QLabel* _errorText = nullptr;
  bool _errorDialogOpen = false;
  ui::BusyButton* _continue = nullptr;
};

}  // namespace mox::screens
