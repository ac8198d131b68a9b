#pragma once
// The main shell's place on the page stack. For now a single home page that shows who is
// signed in and whether the node answers; the tabs (home, wallet, messages, node, profile)
// come with their screens.

#include <QWidget>

class QLabel;

namespace mox::ui {
class Chip;
}

namespace mox::screens {

class MainShell : public QWidget {
  Q_OBJECT
 public:
  explicit MainShell(QWidget* parent = nullptr);
  ~MainShell() override;

  // Re-selects the tab stored in `last_tab_index` on the live shell (none yet: nothing to do).
  static void restoreLastTab();
  static MainShell* live();

  void refreshConnection();

 private:
  QLabel* _id = nullptr;
  ui::Chip* _connection = nullptr;
};

}  // namespace mox::screens
