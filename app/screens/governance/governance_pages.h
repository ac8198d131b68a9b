#pragma once
// The governance tab's four pages, each a scrolling list drawn from GovernanceLogic: the
// Justice page (jury invitations, the citizen's cases, the disputes they sit on and the dispute
// form), the Constitution (the value vote, the protocols awaiting
// activation and the settings), the Votes (open or closed polls with their tallies) and the
// Petitions (active protocols, open petitions and their progress). A page forwards what the
// citizen does to the logic and redraws when the logic changes.

#include <QFrame>
#include <QHash>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

#include "common/json/json.h"
#include "governance/justice_view.h"

class QBoxLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace mox::ui {
class BusyIndicator;
class Chip;
class PullToRefresh;
class Sheet;
}  // namespace mox::ui

namespace mox::screens {

class GovernanceLogic;
class JusticeLogic;

namespace govui {
class ColumnGrid;
class ShareBar;
}  // namespace govui
namespace gov {
struct ActiveProtocolRow;
}  // namespace gov

// What a page asks of the screen that holds it.
struct GovPageHooks {
  // Opens the petition sheet for a protocol's switch key and title.
  std::function<void(const QString& key, const QString& title)> startPetition;
};

class GovPage : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;
  // The page's scrolling list.
  virtual QScrollArea* list() const = 0;
  // Pulling the list down (or the wheel past its top, or F5) asks for a refresh.
  ui::PullToRefresh* pull() const { return _pull; }

 protected:
  // Puts the page's list on it, inside a pull-to-refresh.
  void setList(QScrollArea* list);

 private:
  ui::PullToRefresh* _pull = nullptr;
};

class JusticePage : public GovPage {
  Q_OBJECT
 public:
  JusticePage(GovernanceLogic* logic, QWidget* parent = nullptr);
  QScrollArea* list() const override { return _scroll; }
  QLineEdit* defendantField() const { return _defendant; }
  QPlainTextEdit* descriptionField() const { return _description; }
  QLineEdit* evidenceHashField() const { return _evidenceHash; }
  // Side by side from this width: the cases on the left, the form on the right.
  static constexpr int kTwoPaneWidth = 1000;
  bool twoPanes() const { return _twoPanes; }

  // The dialogs the logic asks through, opened over this page.
  ui::Sheet* openVerdictDialog(const mox::json::Json& row);
  ui::Sheet* openContactPicker(const std::vector<justice::PickableContact>& contacts);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  QWidget* _buildForm(QWidget* parent);
  void _refresh();
  void _refreshForm();
  void _fillForm();
  QWidget* _caseCard(const mox::json::Json& row, QWidget* parent);
  QWidget* _disputeCard(const mox::json::Json& row, QWidget* parent);
  QWidget* _inviteCard(const mox::json::Json& row, QWidget* parent);

  GovernanceLogic* _logic;
  JusticeLogic* _justice;
  QScrollArea* _scroll = nullptr;
  QBoxLayout* _panes = nullptr;
  bool _twoPanes = false;
  QLabel* _silent = nullptr;
  QPushButton* _retry = nullptr;
  QWidget* _invites = nullptr;
  QLabel* _inviteCount = nullptr;
  QVBoxLayout* _inviteCards = nullptr;
  QVBoxLayout* _caseCards = nullptr;
  QVBoxLayout* _disputeCards = nullptr;
  QString _shown;

  QLineEdit* _defendant = nullptr;
  QLabel* _defendantError = nullptr;
  QPlainTextEdit* _description = nullptr;
  QLabel* _counter = nullptr;
  QLabel* _descriptionError = nullptr;
  QLineEdit* _evidenceHash = nullptr;
  QHBoxLayout* _photoRow = nullptr;
  QPushButton* _addPhoto = nullptr;
  QLabel* _result = nullptr;
  QPushButton* _file = nullptr;
  ui::BusyIndicator* _filing = nullptr;
  int _photosShown = -1;
};

class ConstitutionPage : public GovPage {
  Q_OBJECT
 public:
  ConstitutionPage(GovernanceLogic* logic, GovPageHooks hooks, QWidget* parent = nullptr);
  QScrollArea* list() const override { return _scroll; }
  QLineEdit* valueField() const { return _valueField; }

 private:
  struct ProtocolRow {
    QString tag;
    QFrame* card = nullptr;
    QLabel* icon = nullptr;
    ui::Chip* chip = nullptr;
    QPushButton* propose = nullptr;
    QPushButton* petition = nullptr;
    ui::BusyIndicator* busy = nullptr;
    int state = -1;
  };
  struct SettingRow {
    QString key;
    ui::Chip* value = nullptr;
    QWidget* voting = nullptr;
    QPushButton* propose = nullptr;
    ui::BusyIndicator* busy = nullptr;
  };

  QWidget* _buildValueCard(QWidget* parent);
  void _refresh();
  void _refreshValueCard();

  GovernanceLogic* _logic;
  GovPageHooks _hooks;
  QScrollArea* _scroll = nullptr;

  QLabel* _epoch = nullptr;
  ui::BusyIndicator* _valueBusy = nullptr;
  QLabel* _rate = nullptr;
  QLabel* _progress = nullptr;
  QLabel* _percent = nullptr;
  govui::ShareBar* _progressBar = nullptr;
  QLabel* _connect = nullptr;
  QWidget* _proposeBox = nullptr;
  QLineEdit* _valueField = nullptr;
  QLabel* _valueError = nullptr;
  QFrame* _mineBox = nullptr;
  QLabel* _mine = nullptr;

  std::vector<ProtocolRow> _protocols;
  std::vector<SettingRow> _settings;
};

class VotesPage : public GovPage {
  Q_OBJECT
 public:
  explicit VotesPage(GovernanceLogic* logic, QWidget* parent = nullptr);
  QScrollArea* list() const override { return _scroll; }
  govui::ColumnGrid* cards() const { return _cards; }

 private:
  void _refresh();
  QWidget* _pollCard(const mox::json::Json& poll, QWidget* parent);

  GovernanceLogic* _logic;
  QScrollArea* _scroll = nullptr;
  QPushButton* _active = nullptr;
  QPushButton* _completed = nullptr;
  QStackedWidget* _state = nullptr;  // busy, message, list
  QVBoxLayout* _message = nullptr;
  govui::ColumnGrid* _cards = nullptr;
  QString _shown;  // what the list was last drawn from
};

class PetitionsPage : public GovPage {
  Q_OBJECT
 public:
  PetitionsPage(GovernanceLogic* logic, GovPageHooks hooks, QWidget* parent = nullptr);
  QScrollArea* list() const override { return _scroll; }

 private:
  void _refresh();
  QWidget* _protocolRow(const gov::ActiveProtocolRow& row, QWidget* parent);

  GovernanceLogic* _logic;
  GovPageHooks _hooks;
  QScrollArea* _scroll = nullptr;
  QVBoxLayout* _protocolRows = nullptr;   // a spinner, an empty state or the rows
  QVBoxLayout* _petitionCards = nullptr;  // a spinner, an empty state or the cards
  QString _shown;
};

}  // namespace mox::screens
