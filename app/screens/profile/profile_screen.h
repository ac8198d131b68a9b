#pragma once
// The profile tab as the citizen sees it: the identity card (avatar, palm name, ID with copy,
// earned certifications) and the settings in eight sections — security, notifications,
// recovery, the danger zone, academy, display, network and about. On a wide window the sections
// stand in two columns. Toggles write their setting at once; the auto-lock delay and the display
// currency are chosen in sheets; "Sync Now" says how it went.

#include <QWidget>

#include <map>

class QBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace mox::ui {
class BusyIndicator;
class Sheet;
class Switch;
}  // namespace mox::ui

namespace mox::screens {

class ProfileLogic;

class ProfileScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kTwoColumnWidth = 860;
  static constexpr int kNarrowWidth = 560;
  static constexpr int kMaxContentWidth = 1040;

  explicit ProfileScreen(ProfileLogic* logic, QWidget* parent = nullptr);

  ProfileLogic* logic() const { return _logic; }
  bool twoColumns() const { return _twoColumns; }

  ui::Sheet* showAutoLockPicker();
  ui::Sheet* showCurrencyPicker();
  void showSeedReminder();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Section {
    QWidget* box = nullptr;
    QVBoxLayout* rows = nullptr;
  };
  Section _section(const QString& title, QVBoxLayout* column);
  // A row: symbol, title, subtitle and what stands at its end. With an action the whole row is
  // a button.
  QWidget* _row(Section& section, const QString& objectName, const QString& symbol,
                const QString& title, const QString& subtitle, bool action,
                const QColor& symbolColor, QWidget* trailing = nullptr);
  ui::Switch* _toggle(Section& section, const QString& objectName, const QString& symbol,
                      const QString& title, const QString& subtitle);
  void _redraw();
  void _copyId();

  ProfileLogic* _logic;
  bool _twoColumns = false;
  QBoxLayout* _columns = nullptr;
  QBoxLayout* _identityRow = nullptr;
  QBoxLayout* _centre = nullptr;
  bool _narrow = false;
  QLabel* _name = nullptr;
  QLabel* _citizenId = nullptr;
  QWidget* _avatar = nullptr;
  QWidget* _certChips = nullptr;
  ui::Switch* _requirePin = nullptr;
  ui::Switch* _autoLock = nullptr;
  ui::Switch* _readReceipts = nullptr;
  ui::Switch* _livenessReminders = nullptr;
  ui::Switch* _voice = nullptr;
  QWidget* _autoLockAfter = nullptr;
  QWidget* _autoLockAfterDivider = nullptr;
  QWidget* _certsTrailing = nullptr;
  ui::BusyIndicator* _syncSpinner = nullptr;
  // Subtitles that follow the state, by row object name.
  std::map<QString, QLabel*> _subtitles;
  std::map<QString, QLabel*> _symbols;
};

}  // namespace mox::screens
