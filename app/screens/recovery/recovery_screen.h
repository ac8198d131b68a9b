#pragma once
// The recovery screen: the method choice, the words-or-file view, the word grid, the phrase
// check, the restored wallet, the synchronisation, the wait for guardians and the failure view,
// each drawn from RecoveryLogic. It uses a wide window's width: the method cards side by side,
// the twelve word inputs in three or four columns. Enter moves to the next empty word (and once
// all twelve are filled restores); twelve words pasted into any input fill them all; a file
// password's error stands under the password; Escape is a back request.

#include <QObject>
#include <QWidget>

#include <array>

#include "platform/answer.h"
#include "recovery/recovery_logic.h"

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QBoxLayout;

namespace mox::ui {
class BusyButton;
class BusyIndicator;
}

namespace mox::screens {

using ui::BusyButton;
class GuardianCircle;

// Tells the recovery screen how its PIN page ended (saved or not), also when the page, or the
// screen, went away without a word.
class PinStepRelay : public QObject {
 public:
  using QObject::QObject;
  // Says how the page ended, once: its later end (the page going away) is not news.
  void finish(bool saved) { _saved.give(saved); }
  platform::Answer<bool>::Wait wait() const { return _saved.wait(); }

 private:
  platform::Answer<bool> _saved{false};
};

class RecoveryScreen : public QWidget {
  Q_OBJECT
 public:
  // Takes ownership of `logic`.
  explicit RecoveryScreen(RecoveryLogic* logic, QWidget* parent = nullptr);
  ~RecoveryScreen() override;

  RecoveryLogic* logic() const { return _logic; }
  // Escape and the window's back: closes the screen from the method choice when a page lies
  // below it, else returns to the method choice.
  void requestBack();
  // Columns of the word grid at the current width.
  int gridColumns() const { return _gridColumns; }

 Q_SIGNALS:
  // The restored wallet is ready: every page gives way to the permissions screen, then the
  // main shell.
  void handOver();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* _buildMethods();
  QWidget* _buildSeedChoice();
  QWidget* _buildWordGrid();
  QWidget* _buildVerifying();
  QWidget* _buildSuccess();
  QWidget* _buildSyncing();
  QWidget* _buildGuardianWait();
  QWidget* _buildFailed();
  void _refresh();
  void _layoutForWidth();
  void _placeWordInputs(int columns);
  void _wordEdited(int index, const QString& text);
  // A paste of the whole phrase into one input: true when it was taken.
  bool _pastePhrase(const QString& text);
  QCoro::Task<bool> _choosePin(QString title, QString subtitle,
                               std::function<QCoro::Task<bool>(QString)> store);
  QCoro::Task<void> _inform(QString title, QString text, QString button);

  RecoveryLogic* _logic;
  QStackedWidget* _views = nullptr;
  bool _firstFrameSeen = false;
  // The password panel was showing at the last drawing.
  bool _panelShown = false;
  int _gridColumns = 2;

  // method choice
  QWidget* _methods = nullptr;
  QPushButton* _methodsBack = nullptr;
  QBoxLayout* _methodCards = nullptr;
  // words or file
  QWidget* _seedChoice = nullptr;
  QWidget* _fileSelect = nullptr;
  QWidget* _filePanel = nullptr;
  QLineEdit* _password = nullptr;
  BusyButton* _fileRestore = nullptr;
  QWidget* _fileError = nullptr;
  QLabel* _fileErrorText = nullptr;
  QLabel* _passwordError = nullptr;
  QWidget* _fileStatus = nullptr;
  QLabel* _fileStatusText = nullptr;
  // word grid
  QWidget* _grid = nullptr;
  QGridLayout* _wordLayout = nullptr;
  std::array<QWidget*, RecoveryLogic::kWordCount> _wordCells{};
  std::array<QLineEdit*, RecoveryLogic::kWordCount> _wordInputs{};
  QLabel* _wordError = nullptr;
  QPushButton* _restore = nullptr;
  // phases
  QWidget* _verifying = nullptr;
  QLabel* _verifyStatus = nullptr;
  QWidget* _success = nullptr;
  QWidget* _balanceCard = nullptr;
  QLabel* _balance = nullptr;
  QLabel* _balanceSeeds = nullptr;
  QLabel* _citizenId = nullptr;
  QWidget* _syncing = nullptr;
  QLabel* _syncStatus = nullptr;
  QWidget* _guardianWait = nullptr;
  QLabel* _code = nullptr;
  std::array<GuardianCircle*, RecoveryLogic::kGuardianCount> _circles{};
  QLabel* _approvals = nullptr;
  QWidget* _waiting = nullptr;
  QWidget* _failed = nullptr;
  QLabel* _failureText = nullptr;
  QBoxLayout* _failureButtons = nullptr;
};

}  // namespace mox::screens
