#pragma once
// The "Claim a Vault" page: how claiming works, the outcome of the last claim, and the two ways
// to claim — the claim key the owner handed over, or (with the key lost) a search by the
// beneficiary's name, family phrases and a statement for a council. A wide window puts the two
// ways side by side.

#include <QWidget>

#include <array>

#include "recovery/vault_claim_logic.h"

class QBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace mox::ui {
class BusyButton;
}  // namespace mox::ui

namespace mox::screens {

using ui::BusyButton;

namespace vault {
class LinesEdit;
class ResultBanner;
}  // namespace vault

class VaultClaimPage : public QWidget {
  Q_OBJECT
 public:
  // Claims through `screen`; the stage 2 form's drafts load at once.
  explicit VaultClaimPage(InheritanceLogic* screen, QWidget* parent = nullptr);

  VaultClaimLogic* logic() const { return _logic; }
  bool sideBySide() const;

  static constexpr int kSideBySide = 860;
  // As wide as the other vault pages, so that the three share the tabs' column.
  static constexpr int kMaxWidth = 1280;

  // Runs the key's check and, when it passes, the claim by key.
  void claimWithKey();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* _stageOne(QWidget* parent);
  QWidget* _stageTwo(QWidget* parent);
  void _refresh();
  void _showResults();

  InheritanceLogic* _screen;
  VaultClaimLogic* _logic;
  QBoxLayout* _stages = nullptr;
  vault::ResultBanner* _result = nullptr;
  // The last claim's error, under the form of the way it went (moved between the two).
  vault::ResultBanner* _error = nullptr;
  std::array<QVBoxLayout*, 2> _stageColumns{};
  // Stage 1.
  QLineEdit* _key = nullptr;
  QPushButton* _eye = nullptr;
  QLabel* _keyError = nullptr;
  BusyButton* _claimNow = nullptr;
  // Stage 2, its search part.
  QWidget* _searchPart = nullptr;
  QLineEdit* _search = nullptr;
  QStackedWidget* _searchGo = nullptr;
  QLabel* _searchError = nullptr;
  QLabel* _resultsTitle = nullptr;
  QVBoxLayout* _resultList = nullptr;
  std::vector<json::Json> _shownResults;
  // Stage 2, its claim part.
  QWidget* _claimPart = nullptr;
  QLabel* _selectedAmount = nullptr;
  QLabel* _selectedStatement = nullptr;
  std::array<QLineEdit*, 3> _phrases{};
  std::array<QLabel*, 2> _messages{};  // under phrase 1 and the statement
  vault::LinesEdit* _statement = nullptr;
  BusyButton* _review = nullptr;
};

}  // namespace mox::screens
