#pragma once
// The wizard's pages after the scan: the PIN pad, the recovery words, the registration's
// progress and the welcome once the node has confirmed. They draw the wizard's state and hand
// input back to it.

#include <QStackedWidget>

#include <array>

class QLabel;
class QLineEdit;
class QPushButton;

namespace mox::screens {

class EnrollmentLogic;
class StepBar;

class EnrollmentStepPages : public QStackedWidget {
  Q_OBJECT
 public:
  EnrollmentStepPages(EnrollmentLogic* logic, QWidget* parent);

  void refresh();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* _buildPin();
  QWidget* _buildSeed();
  QWidget* _buildRegistering();
  QWidget* _buildSuccess();
  QWidget* _buildBackupCard(QWidget* parent);
  void _confirmBackup();

  EnrollmentLogic* _logic;
  QWidget* _pin = nullptr;
  QWidget* _seed = nullptr;
  QWidget* _registering = nullptr;
  QWidget* _success = nullptr;
  QLabel* _pinTitle = nullptr;
  QLabel* _pinSubtitle = nullptr;
  std::array<QLabel*, 6> _dots{};
  QLabel* _pinError = nullptr;
  StepBar* _seedBar = nullptr;
  std::array<QLabel*, 12> _words{};
  QPushButton* _confirmRow = nullptr;
  QPushButton* _continue = nullptr;
  QLabel* _status = nullptr;
  QWidget* _pill = nullptr;
  QLabel* _pillText = nullptr;
  QLabel* _welcome = nullptr;
  QLabel* _nameLines = nullptr;
  QLabel* _reward = nullptr;
  QLabel* _rewardSeeds = nullptr;
  QLabel* _citizenId = nullptr;
  QPushButton* _backupOpen = nullptr;
  QWidget* _backupForm = nullptr;
  QLineEdit* _backupPassword = nullptr;
  QLineEdit* _backupConfirm = nullptr;
  QLabel* _backupError = nullptr;
  QLabel* _backupLaterError = nullptr;
  QPushButton* _backupCancel = nullptr;
  QPushButton* _backupSubmit = nullptr;
  QWidget* _backupBusy = nullptr;
};

}  // namespace mox::screens
