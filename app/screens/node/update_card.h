#pragma once
// The "Software Updates" card at the end of the node status page: what the update logic says,
// a progress bar while a release downloads (running without a value until its length is
// known), "Check for updates", and "Update to …" once a verified newer release is on offer.

#include <QBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "ui_kit/surfaces.h"

namespace mox::ui {
class BusyIndicator;
class ProgressStrip;
}  // namespace mox::ui

namespace mox::screens {

class UpdateLogic;

class UpdateCard : public ui::Card {
  Q_OBJECT
 public:
  explicit UpdateCard(UpdateLogic* logic, QWidget* parent = nullptr);

  UpdateLogic* logic() const { return _logic; }
  QPushButton* checkButton() const { return _check; }
  QPushButton* updateButton() const { return _update; }
  QLabel* statusLabel() const { return _status; }
  QProgressBar* progressBar() const { return _bar; }
  ui::ProgressStrip* progressStrip() const { return _strip; }
  ui::BusyIndicator* checkSpinner() const { return _spinner; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _refresh();
  void _arrangeButtons();

  UpdateLogic* _logic;
  QLabel* _status = nullptr;
  QProgressBar* _bar = nullptr;
  ui::ProgressStrip* _strip = nullptr;
  ui::BusyIndicator* _spinner = nullptr;
  QPushButton* _check = nullptr;
  QPushButton* _update = nullptr;
  QBoxLayout* _buttons = nullptr;
};

}  // namespace mox::screens
