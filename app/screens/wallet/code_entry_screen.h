#pragma once
// Where a phone would open its camera to read a MOX code: this computer has none, so the
// citizen types or pastes what the code carries (a citizen ID, a payment-request link or a
// sign-in link). Only the kind of text is checked; the page that opened this one interprets it.

#include <QWidget>

class QLabel;
class QLayout;
class QLineEdit;
class QTimer;

namespace mox::screens {

class QrScannerScreen : public QWidget {
  Q_OBJECT
 public:
  explicit QrScannerScreen(QWidget* parent = nullptr);

  // "moxreq://", "moxlogin://" or "MOX-", in exactly that case.
  static bool isMoxCode(const QString& text);
  void submit();

 Q_SIGNALS:
  // An accepted code, trimmed; the page closes with it.
  void accepted(const QString& code);
  void backRequested();

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QLayout* _body = nullptr;
  QLineEdit* _field = nullptr;
  // What is wrong with the text, under the field, for a few seconds or until it is edited.
  QLabel* _error = nullptr;
  QTimer* _errorTime = nullptr;
};

}  // namespace mox::screens
