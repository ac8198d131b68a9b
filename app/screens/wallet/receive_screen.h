#pragma once
// The receive page: the "QR Code" tab (the paid banner, the code with its badge, the ID to copy,
// Copy Link / Share / Request, the newest requests) and the "New Request" tab (amount, memo,
// Generate QR).

#include <QWidget>

#include "wallet/receive_logic.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTabBar;
class QVBoxLayout;

namespace mox::ui {
class BusyButton;
class QrCodeView;
}  // namespace mox::ui

namespace mox::screens {

using ui::BusyButton;

class ReceiveMoxScreen : public QWidget {
  Q_OBJECT
 public:
  // The desktop has no share sheet: the text goes to the clipboard, with a notice saying so.
  using Share = std::function<void(QWidget* from, const QString& text)>;
  static Share desktopShare();

  // Takes ownership of `logic` (null: the real stores and node for `ownId`).
  ReceiveMoxScreen(const QString& ownId, ReceiveLogic* logic = nullptr,
                   Share share = desktopShare(), QWidget* parent = nullptr);

  ReceiveLogic* logic() const { return _logic; }
  ui::QrCodeView* qr() const { return _qr; }
  // A wide page shows the code and the new-request form side by side, without the tabs.
  bool sideBySide() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 Q_SIGNALS:
  void backRequested();

 private:
  QWidget* _buildQrTab();
  QWidget* _buildCreateTab();
  void _refresh();
  void _redrawHistory();
  void _placePages();

  ReceiveLogic* _logic;
  Share _share;
  QTabBar* _tabBar = nullptr;
  QWidget* _tabRow = nullptr;
  QLabel* _amountError = nullptr;
  QWidget* _pages = nullptr;
  QWidget* _qrPage = nullptr;
  QWidget* _createPage = nullptr;
  QWidget* _paidBanner = nullptr;
  QWidget* _badge = nullptr;
  QLabel* _badgeText = nullptr;
  QLabel* _memo = nullptr;
  ui::QrCodeView* _qr = nullptr;
  QPushButton* _requestTile = nullptr;
  QWidget* _historyBlock = nullptr;
  QVBoxLayout* _historyRows = nullptr;
  QLineEdit* _amount = nullptr;
  QLineEdit* _memoField = nullptr;
  QLabel* _error = nullptr;
  BusyButton* _generate = nullptr;
};

}  // namespace mox::screens
