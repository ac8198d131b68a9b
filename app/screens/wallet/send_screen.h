#pragma once
// The send page: the balance card, the recipient (typed, scanned, picked from the contacts or
// pasted), the amount with its seed count, the memo, the error box and "Send MOX"; once the
// node has confirmed, the completion view in its place.

#include <QWidget>

#include <memory>
#include <vector>

#include "wallet/qr_scanner.h"
#include "wallet/send_logic.h"

class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QVBoxLayout;

namespace mox::ui {
class AppBar;
class BusyButton;
}  // namespace mox::ui

namespace mox::screens {

using ui::BusyButton;

class SendMoxScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes ownership of `logic` (null: the real services for `inputs`). Without a scanner the
  // code entry page stands in for the camera.
  explicit SendMoxScreen(const SendInputs& inputs, SendLogic* logic = nullptr,
                         std::shared_ptr<QrScanner> scanner = {}, QWidget* parent = nullptr);

  SendLogic* logic() const { return _logic; }
  // Reads a code with the scanner and fills the form from it.
  void scanQr();
  void openContactPicker();
  void pasteRecipient();

 Q_SIGNALS:
  void backRequested();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* _buildForm();
  QWidget* _buildConfirmation();
  void _refresh();
  void _showFields();
  void _fillConfirmation();
  void _fitCompletionRows();
  void _fitRecipientRow();

  SendLogic* _logic;
  std::shared_ptr<QrScanner> _scanner;
  ui::AppBar* _bar = nullptr;
  QStackedWidget* _faces = nullptr;
  QLineEdit* _recipient = nullptr;
  QBoxLayout* _recipientRow = nullptr;
  QBoxLayout* _recipientTools = nullptr;
  QLineEdit* _amount = nullptr;
  QLineEdit* _memo = nullptr;
  QLabel* _recipientError = nullptr;
  QLabel* _amountError = nullptr;
  QWidget* _requestBanner = nullptr;
  QLabel* _preview = nullptr;
  QWidget* _errorBox = nullptr;
  QLabel* _errorText = nullptr;
  BusyButton* _submit = nullptr;
  QVBoxLayout* _completionRows = nullptr;
  // Each completion line: its label beside its value, or above it on a narrow page.
  std::vector<QBoxLayout*> _completionLines;
  bool _scanning = false;
};

}  // namespace mox::screens
