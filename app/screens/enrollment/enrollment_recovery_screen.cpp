/*
 * Shows an interrupted enrollment and its successful end as two views in one stack. Clicks are
 * passed to the logic object, and its changed() signal leads to _render(), which sets the variable
 * parts of both views from the logic's current state. Leaving the page is not done here: goHome()
 * and startFresh() end in signals of the logic. The coroutines started by clicks are detached, so
 * they can outlast the click handler and even the page.
 */
#include "enrollment/enrollment_recovery_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "enrollment/enrollment_page_kit.h"
#include "enrollment/enrollment_recovery_logic.h"
#include "platform/background.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/desktop_frame.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

namespace {

using ui::Theme;
using ui::TextRole;
using ui::ButtonRole;
namespace colors = ui::colors;
namespace space = ui::space;

constexpr int kColumnWidth = 560;

// Leaves out the alignment, so a label made through this helper starts out centred.
QLabel* text(const QString& value, TextRole role, const QString& name, QWidget* parent) {
  return enrollkit::text(value, role, name, parent);
}

// A labelled box with the citizen ID in the monospaced face.
QWidget* idBox(const QString& caption, QLabel** id, const QString& name, QWidget* parent) {
  auto* box = new QFrame(parent);
  box->setObjectName(name);
  // The selector names the box itself, so the background and radius are not applied to the two
  // labels inside. Their names derive from the box's: "enrollment_recovery_pending" gives
  // "enrollment_recovery_pending_caption" and "enrollment_recovery_pending_id".
  box->setStyleSheet(QStringLiteral("#%1 { background: %2; border-radius: 12px; }")
                         .arg(name, colors::surface.name()));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(space::md, space::sm, space::md, space::sm);
  column->addWidget(text(caption, TextRole::caption, name + QStringLiteral("_caption"), box));
  *id = text({}, TextRole::mono, name + QStringLiteral("_id"), box);
  (*id)->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(*id);
  return box;
}

// The page name is left empty here because the constructor names each view right after creating
// it.
QWidget* column(QWidget* parent, QVBoxLayout** layout) {
  return enrollkit::columnPage(parent, layout, {}, kColumnWidth);
}

}  // namespace

EnrollmentRecoveryScreen::EnrollmentRecoveryScreen(EnrollmentRecoveryLogic* logic,
                                                   QWidget* parent)
    : QWidget(parent), _logic(logic) {
  setObjectName(QStringLiteral("enrollment_recovery_page"));
  // Its views keep a centred column of their own, as the wizard's steps do.
  ui::DesktopFrame::setWideScreen(this);
  // The screen becomes the owner, so the logic must be a heap object and is deleted with the page.
  // A retry may still be waiting at that moment, which is why it checks its lifeline.
  _logic->setParent(this);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  _views = new QStackedWidget(this);
  outer->addWidget(_views);

  QVBoxLayout* c = nullptr;
  _recoveryView = column(_views, &c);
  _recoveryView->setObjectName(QStringLiteral("enrollment_recovery_view"));
  c->addStretch(1);
  c->addWidget(Theme::iconLabel(QStringLiteral("warning"), 56, colors::red, _recoveryView), 0,
               Qt::AlignHCenter);
  c->addWidget(text(QStringLiteral("Enrollment Interrupted"), TextRole::headline,
                    QStringLiteral("enrollment_recovery_title"), _recoveryView));
  c->addWidget(text(EnrollmentRecoveryLogic::explanation(), TextRole::secondary,
                    QStringLiteral("enrollment_recovery_text"), _recoveryView));
  _idBox = idBox(QStringLiteral("Pending Quendal ID"), &_idText,
                 QStringLiteral("enrollment_recovery_pending"), _recoveryView);
  c->addWidget(_idBox);
  // A widget of its own, so that _render() can hide the indicator and its text together.
  _progressRow = new QWidget(_recoveryView);
  auto* progress = new QVBoxLayout(_progressRow);
  progress->setContentsMargins(0, 0, 0, 0);
  progress->addWidget(new ui::BusyIndicator(_progressRow), 0, Qt::AlignHCenter);
  _progressText = text({}, TextRole::caption, QStringLiteral("enrollment_recovery_progress"),
                       _progressRow);
  progress->addWidget(_progressText);
  c->addWidget(_progressRow);
  _errorText = text({}, TextRole::body, QStringLiteral("enrollment_recovery_error"), _recoveryView);
  // Overrides the centring that the text() helper applies.
  _errorText->setAlignment(Qt::AlignLeft);
  _errorText->setStyleSheet(
      QStringLiteral("color: %1; background: rgba(242, 92, 92, 0.12); border: 1px solid %1; "
                     "border-radius: 10px; padding: 12px;")
          .arg(colors::red.name()));
  c->addWidget(_errorText);
  // With the stretch at the top, this one centres the message in the free space and pushes the two
  // buttons to the lower edge. The success view has its second stretch after the button, so there
  // the button stays with the text.
  c->addStretch(1);
  _complete = new QPushButton(_recoveryView);
  _complete->setObjectName(QStringLiteral("enrollment_recovery_complete"));
  _complete->setMinimumHeight(48);
  _complete->setDefault(true);
  Theme::setRole(_complete, ButtonRole::primary);
  // retry() is a coroutine and a click handler cannot await it, so it runs detached. A click that
  // arrives during a run is dropped by the check at its start.
  connect(_complete, &QPushButton::clicked, this,
          [this] { platform::Background::detach(_logic->retry(), "RECOVERY"); });
  c->addWidget(_complete);
  _startFresh = new QPushButton(QStringLiteral("\u21BB  Start Fresh"), _recoveryView);
  _startFresh->setObjectName(QStringLiteral("enrollment_recovery_start_fresh"));
  _startFresh->setMinimumHeight(44);
  Theme::setRole(_startFresh, ButtonRole::outlined);
  connect(_startFresh, &QPushButton::clicked, this, &EnrollmentRecoveryScreen::_askStartFresh);
  c->addWidget(_startFresh);
  _views->addWidget(_recoveryView);

  // From here on `c` points to the success view's column, so the widgets added below go there.
  _successView = column(_views, &c);
  _successView->setObjectName(QStringLiteral("enrollment_recovery_success"));
  c->addStretch(1);
  c->addWidget(Theme::iconLabel(QStringLiteral("check_circle"), 72, colors::gold, _successView), 0,
               Qt::AlignHCenter);
  c->addWidget(text(QStringLiteral("Enrollment Complete"), TextRole::headline,
                    QStringLiteral("enrollment_recovery_success_title"), _successView));
  c->addWidget(text(QStringLiteral("You are now a citizen of the MOX Network."), TextRole::secondary,
                    QStringLiteral("enrollment_recovery_success_text"), _successView));
  c->addWidget(idBox(QStringLiteral("Your Quendal ID"), &_successId,
                     QStringLiteral("enrollment_recovery_citizen"), _successView));
  auto* enter = new QPushButton(QStringLiteral("Enter MOX Network"), _successView);
  enter->setObjectName(QStringLiteral("enrollment_recovery_enter"));
  enter->setMinimumHeight(48);
  Theme::setRole(enter, ButtonRole::primary);
  connect(enter, &QPushButton::clicked, _logic, &EnrollmentRecoveryLogic::goHome);
  c->addWidget(enter);
  c->addStretch(1);
  _views->addWidget(_successView);

  connect(_logic, &EnrollmentRecoveryLogic::changed, this, &EnrollmentRecoveryScreen::_render);
  // changed() reports later changes only, so the first state has to be drawn by hand; until then
  // the ID, progress and error labels and the main button have no text.
  _render();
}

void EnrollmentRecoveryScreen::_render() {
  const auto& l = *_logic;
  // Success is the only state that switches the view. After a failed retry the first view stays:
  // the progress row disappears, the error box appears and both buttons work again, so the user
  // can repeat the retry or start fresh.
  _views->setCurrentWidget(l.success() ? _successView : _recoveryView);
  _idBox->setVisible(!l.pendingId().isEmpty());
  _idText->setText(l.pendingId());
  _successId->setText(l.pendingId());
  // The parent is the box built by idBox(), to which the constructor kept no pointer; hiding it
  // takes the caption along with the ID.
  _successId->parentWidget()->setVisible(!l.pendingId().isEmpty());
  _progressRow->setVisible(l.registering());
  _progressText->setText(l.progress());
  _errorText->setVisible(!l.error().isEmpty());
  _errorText->setText(l.error());
  // Both buttons are disabled while registering, in line with the checks in retry() and
  // startFresh().
  _complete->setEnabled(!l.registering());
  _complete->setText(l.registering() ? QStringLiteral("Registering...")
                                     : QStringLiteral("\u2713  Complete Enrollment"));
  _startFresh->setEnabled(!l.registering());
}

void EnrollmentRecoveryScreen::_askStartFresh() {
  QPointer<EnrollmentRecoveryScreen> self(this);
  // The pointer is passed as a parameter, not captured: parameters are copied into the coroutine's
  // frame, while captures live in the lambda object, which is gone once this method returns with
  // the dialog still open.
  auto asking = [](QPointer<EnrollmentRecoveryScreen> self) -> QCoro::Task<void> {
    ui::Dialog::Options options;
    options.title = QStringLiteral("Start Fresh?");
    options.text = EnrollmentRecoveryLogic::startFreshQuestion();
    options.confirmLabel = QStringLiteral("Start Fresh");
    options.cancelLabel = QStringLiteral("Cancel");
    options.destructive = true;
    const bool confirmed = co_await ui::Dialog::ask(self, options);
    // Nothing is erased when the user cancels or when the page was destroyed while the dialog was
    // open; the QPointer is null in that case.
    if (!confirmed || !self) co_return;
    co_await self->_logic->startFresh();
  };
  platform::Background::detach(asking(self), "RECOVERY");
}

}  // namespace mox::screens
