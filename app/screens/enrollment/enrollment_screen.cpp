/*
 * Draws the enrollment wizard and turns clicks, swipes and keys into calls on EnrollmentLogic,
 * which holds the current step and its data. The pages are built once in the constructor; from
 * then on _refresh copies the logic's state into them whenever it emits changed. Requests travel
 * the other way as signals that turn the slides, push the liveness page, open the existing-wallet
 * dialog or close the screen. The pages must exist before those signals are connected, and the
 * logic is opened after that. The scan page also rearranges itself on resize, through eventFilter.
 */
#include "enrollment/enrollment_screen.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

#include "biometrics/camera_preview.h"
#include "biometrics/liveness_screen.h"
#include "enrollment/enrollment_logic.h"
#include "enrollment/enrollment_page_kit.h"
#include "enrollment/enrollment_step_pages.h"
#include "enrollment/enrollment_widgets.h"
#include "enrollment/smart_reticle.h"
#include "ui_kit/desktop_frame.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"
#include "ui_kit/state_views.h"
#include "ui_kit/swipe_pages.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {

constexpr int kColumnWidth = 720;
// From this width on the scan puts its texts beside the camera.
constexpr int kWideScan = 960;
constexpr int kWideColumnWidth = 1280;
constexpr int kSideWidth = 400;

struct Slide {
  const char* icon;
  const char* title;
  const char* body;
};

// The length comes from the logic, because the dots and the slide index count by it too. Raising
// it without adding a row here still compiles but leaves null pointers in the new slide.
constexpr Slide kSlides[EnrollmentLogic::kSlides] = {
    {"fingerprint", "Your Palm Is Your Key",
     "Your palm's unique crease pattern is your unbreakable digital identity. No passwords. No "
     "usernames. Just you."},
    {"account_balance_wallet", "1,000 MOX Waiting",
     "As a founding citizen you receive 1,000 MOX (1,000,000,000 Seeds) instantly upon "
     "enrollment. No bank. No application. Yours forever."},
    {"lock", "You Own It All",
     "No company controls your wallet. Your master key never leaves your device. The MOX Network "
     "is yours."},
};

// A mark in a gold-tinted disc.
QLabel* disc(const QString& icon, int size, QWidget* parent) {
  auto* label = Theme::iconLabel(icon, size / 2, enroll_colors::gold, parent);
  label->setFixedSize(size, size);
  label->setAlignment(Qt::AlignCenter);
  QColor tint = enroll_colors::gold;
  tint.setAlpha(38);
  // Appended, because setStyleSheet replaces the whole sheet, the icon label's own included.
  // HexArgb writes the alpha into the colour; the default name() would drop it and give a solid
  // disc.
  label->setStyleSheet(label->styleSheet() +
                       QStringLiteral("background: %1; border-radius: %2px;")
                           .arg(tint.name(QColor::HexArgb))
                           .arg(size / 2));
  return label;
}

QLabel* centredText(const QString& text, TextRole role, const QString& name, QWidget* parent) {
  return enrollkit::text(text, role, name, parent);
}

QWidget* columnPage(QWidget* parent, QVBoxLayout** column, const QString& name) {
  return enrollkit::columnPage(parent, column, name, kColumnWidth);
}

}  // namespace

// The order matters: the logic is adopted, then the pages are built, because _refresh and the
// slots use their widgets without null checks, then the signals are connected, and the logic is
// opened last.
EnrollmentScreen::EnrollmentScreen(EnrollmentLogic* logic, LivenessPage livenessPage,
                                   QWidget* parent)
    : QWidget(parent), _logic(logic), _livenessPage(std::move(livenessPage)) {
  setObjectName(QStringLiteral("enrollment_page"));
  setAttribute(Qt::WA_StyledBackground);
  setStyleSheet(QStringLiteral("#enrollment_page { background: %1; }").arg(Theme::css(colors::page)));
  setFocusPolicy(Qt::StrongFocus);
  // The scan uses a wide window's width; the other steps keep a centred column of their own.
  DesktopFrame::setWideScreen(this);
  logic->setParent(this);
  // The screens:: prefix is needed because the constructor's parameter of the same name hides the
  // free function.
  if (!_livenessPage) _livenessPage = [](const QString& id) { return screens::livenessPage(id); };

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  _body = new QStackedWidget(this);
  _body->setObjectName(QStringLiteral("enroll_body"));
  layout->addWidget(_body);
  _onboarding = _buildOnboarding();
  _liveness = _buildLiveness();
  _scan = _buildScan();
  _failed = _buildFailed();
  _pending = _buildPending();
  _later = new EnrollmentStepPages(logic, _body);
  for (auto* page : {_onboarding, _liveness, _scan, _failed, _pending, static_cast<QWidget*>(_later)})
    _body->addWidget(page);

  // The idle reticle breathes: 1.2 s up, 1.2 s down.
  _pulse = new QVariantAnimation(this);
  // Start and end are equal, so the endless loop has no jump: 0 at 0 ms, 0.5 at 600 ms, 1 at 1200
  // ms and 0 again at 2400 ms.
  _pulse->setStartValue(0.0);
  _pulse->setKeyValueAt(0.5, 1.0);
  _pulse->setEndValue(0.0);
  _pulse->setDuration(2400);
  _pulse->setLoopCount(-1);
  connect(_pulse, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    _pulseValue = v.toDouble();
    if (_body->currentWidget() == _scan) _reticle->setPulse(_pulseValue);
  });
  _pulse->start();

  connect(logic, &EnrollmentLogic::changed, this, &EnrollmentScreen::_refresh);
  connect(logic, &EnrollmentLogic::slideRequested, this, [this](int index) {
    _slides->slideTo(index);
  });
  connect(logic, &EnrollmentLogic::livenessRequested, this, &EnrollmentScreen::_openLiveness);
  connect(logic, &EnrollmentLogic::existingWalletFound, this,
          &EnrollmentScreen::_openExistingDialog);
  connect(logic, &EnrollmentLogic::closeRequested, this, [this] {
    Q_EMIT closed();
    if (auto* navigator = Navigator::of(this)) navigator->pop();
  });
  // Signals sent during open() already reach the screen; the _refresh after it draws the first
  // state even if none were sent.
  logic->open();
  _refresh();
}

EnrollmentScreen::~EnrollmentScreen() {
  // The pulse and the pages go before the logic releases the camera they show.
  _pulse->stop();
  // The child widgets and the logic are deleted by the base class after this body, so here they
  // all still exist and the preview can let go of its camera first.
  _preview->setCamera(nullptr);
}

QWidget* EnrollmentScreen::_buildOnboarding() {
  QVBoxLayout* column = nullptr;
  auto* page = columnPage(_body, &column, QStringLiteral("enroll_onboarding"));
  auto* top = new QHBoxLayout;
  top->addStretch(1);
  auto* skip = new QPushButton(QStringLiteral("Skip"), page);
  skip->setObjectName(QStringLiteral("enroll_skip"));
  Theme::setRole(skip, ButtonRole::text);
  connect(skip, &QPushButton::clicked, _logic, &EnrollmentLogic::startEnrollment);
  top->addWidget(skip);
  column->addLayout(top);

  _slides = new SwipePages(page);
  _slides->setObjectName(QStringLiteral("enroll_slides"));
  for (int i = 0; i < EnrollmentLogic::kSlides; ++i) {
    const Slide& s = kSlides[i];
    auto* slide = new QWidget(_slides);
    slide->setObjectName(QStringLiteral("enroll_slide_%1").arg(i));
    auto* v = new QVBoxLayout(slide);
    v->setContentsMargins(space::md, 0, space::md, 0);
    v->setSpacing(space::lg);
    v->addStretch(1);
    v->addWidget(disc(QString::fromUtf8(s.icon), 120, slide), 0, Qt::AlignHCenter);
    auto* title = centredText(QString::fromUtf8(s.title), TextRole::display,
                              QStringLiteral("enroll_slide_title_%1").arg(i), slide);
    v->addWidget(title);
    auto* body = centredText(QString::fromUtf8(s.body), TextRole::secondary,
                             QStringLiteral("enroll_slide_body_%1").arg(i), slide);
    body->setStyleSheet(QStringLiteral("font-size: %1px;").arg(type::bodyLarge));
    v->addWidget(body);
    v->addStretch(1);
    _slides->addWidget(slide);
  }
  // Connected after the slides are added: QStackedWidget emits currentChanged when its first page
  // goes in, and that would call the logic in the middle of the build.
  connect(_slides, &QStackedWidget::currentChanged, _logic, &EnrollmentLogic::setSlideIndex);
  column->addWidget(_slides, 1);

  _dots = new PageDots(EnrollmentLogic::kSlides, page);
  column->addWidget(_dots, 0, Qt::AlignHCenter);
  column->addSpacing(space::sm);
  _next = new QPushButton(page);
  _next->setObjectName(QStringLiteral("enroll_next"));
  _next->setMinimumHeight(48);
  Theme::setRole(_next, ButtonRole::primary);
  connect(_next, &QPushButton::clicked, _logic, &EnrollmentLogic::next);
  column->addWidget(_next);
  return page;
}

// The button opens nothing itself: it calls startLiveness, and the page is pushed by _openLiveness
// when livenessRequested arrives.
QWidget* EnrollmentScreen::_buildLiveness() {
  QVBoxLayout* column = nullptr;
  auto* page = columnPage(_body, &column, QStringLiteral("enroll_liveness"));
  _livenessBar = new StepBar(page);
  column->addWidget(_livenessBar);
  column->addStretch(1);
  column->addWidget(disc(QStringLiteral("face"), 112, page), 0, Qt::AlignHCenter);
  column->addSpacing(space::sm);
  column->addWidget(centredText(QStringLiteral("Prove You Are Human"), TextRole::headline,
                                QStringLiteral("enroll_liveness_title"), page));
  auto* text = centredText(QStringLiteral("Complete a quick face challenge to confirm you are a "
                                          "real person before registering your palm."),
                           TextRole::secondary, QStringLiteral("enroll_liveness_text"), page);
  column->addWidget(text);
  column->addSpacing(space::md);
  auto* start = new QPushButton(QStringLiteral("Start Liveness Check"), page);
  start->setObjectName(QStringLiteral("enroll_start_liveness"));
  start->setIcon(Theme::icon(QStringLiteral("refresh"), 20, colors::textOnAccent));
  start->setMinimumHeight(48);
  start->setMinimumWidth(260);
  Theme::setRole(start, ButtonRole::primary);
  connect(start, &QPushButton::clicked, _logic, &EnrollmentLogic::startLiveness);
  column->addWidget(start, 0, Qt::AlignHCenter);
  column->addStretch(2);
  return page;
}

QWidget* EnrollmentScreen::_buildScan() {
  QVBoxLayout* column = nullptr;
  auto* page = columnPage(_body, &column, QStringLiteral("enroll_scan"));
  column->setSpacing(space::sm);
  _scanBar = new StepBar(page);
  column->addWidget(_scanBar);
  _scanColumn = column->parentWidget();
  // The camera above the texts; on a wide window, the texts beside it.
  _scanBody = new QBoxLayout(QBoxLayout::TopToBottom);
  _scanBody->setSpacing(space::sm);
  column->addLayout(_scanBody, 1);
  _scanSide = new QWidget(page);
  _scanSide->setObjectName(QStringLiteral("enroll_scan_side"));
  // Maximum stops the texts at their preferred height, so the camera above them gets the rest.
  _scanSide->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  auto* side = new QVBoxLayout(_scanSide);
  side->setContentsMargins(0, 0, 0, 0);
  side->setSpacing(space::sm);
  side->addStretch(1);

  _cameraArea = new QWidget(page);
  _cameraArea->setObjectName(QStringLiteral("enroll_camera_area"));
  _cameraArea->setMinimumHeight(200);
  _cameraArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  _cameraArea->setToolTip(QStringLiteral("Double-click to switch palm"));
  // Preview, reticle and torch overlap, so they are plain children of the area without a layout,
  // and _layoutCamera sets their places.
  _preview = new CameraPreview(_cameraArea);
  _preview->setPlain(true);
  _reticle = new ReticleView(_cameraArea);
  _torch = new QPushButton(_cameraArea);
  _torch->setObjectName(QStringLiteral("enroll_torch"));
  _torch->setToolTip(QStringLiteral("Torch"));
  _torch->setFixedSize(40, 40);
  _torch->setIconSize(QSize(22, 22));
  _torch->setStyleSheet(QStringLiteral("QPushButton { background: rgba(0, 0, 0, 115);"
                                       " border: 1px solid rgba(255, 255, 255, 60);"
                                       " border-radius: 20px; padding: 0; }"));
  connect(_torch, &QPushButton::clicked, _logic, &EnrollmentLogic::toggleTorch);
  _cameraArea->installEventFilter(this);
  _preview->installEventFilter(this);
  _scanBody->addWidget(_cameraArea, 1);
  _scanBody->addWidget(_scanSide, 0);

  _guidance = new GuidanceBar(_scanSide);
  side->addWidget(_guidance);

  auto* handRow = new QHBoxLayout;
  handRow->addStretch(1);
  _handIcon = new QLabel(_scanSide);
  _handIcon->setObjectName(QStringLiteral("enroll_hand_icon"));
  handRow->addWidget(_handIcon);
  _handTitle = new QLabel(_scanSide);
  _handTitle->setObjectName(QStringLiteral("enroll_hand_title"));
  _handTitle->setTextFormat(Qt::PlainText);
  Theme::setRole(_handTitle, TextRole::bodyStrong);
  handRow->addWidget(_handTitle);
  handRow->addStretch(1);
  side->addLayout(handRow);

  _handHint = centredText({}, TextRole::secondary, QStringLiteral("enroll_hand_hint"), _scanSide);
  _handHint->setStyleSheet(QStringLiteral("font-size: %1px;").arg(type::small));
  side->addWidget(_handHint);
  _switchHand = new QPushButton(_scanSide);
  _switchHand->setObjectName(QStringLiteral("enroll_switch_hand"));
  Theme::setRole(_switchHand, ButtonRole::text);
  connect(_switchHand, &QPushButton::clicked, _logic, &EnrollmentLogic::flipEnrollHand);
  side->addWidget(_switchHand, 0, Qt::AlignHCenter);
  auto* note = centredText(
      QStringLiteral("Only ONE palm is enrolled — it becomes your permanent palm identity."),
      TextRole::caption, QStringLiteral("enroll_hand_note"), _scanSide);
  side->addWidget(note);
  side->addStretch(1);
  // eventFilter compares the sender with _scan, which is assigned once this function has returned,
  // so a resize during the build cannot start _layoutScan too early.
  page->installEventFilter(this);
  return page;
}

QWidget* EnrollmentScreen::_buildFailed() {
  QVBoxLayout* column = nullptr;
  auto* page = columnPage(_body, &column, QStringLiteral("enroll_failed"));
  column->addStretch(1);
  column->addWidget(Theme::iconLabel(QStringLiteral("error_outline"), 64, colors::red, page), 0,
                    Qt::AlignHCenter);
  column->addWidget(centredText(QStringLiteral("Enrollment Failed"), TextRole::headline,
                                QStringLiteral("enroll_failed_title"), page));
  _failedText = centredText({}, TextRole::secondary, QStringLiteral("enroll_failed_text"), page);
  column->addWidget(_failedText);
  column->addSpacing(space::md);
  _failedAction = new QPushButton(page);
  _failedAction->setObjectName(QStringLiteral("enroll_failed_action"));
  _failedAction->setMinimumHeight(48);
  _failedAction->setMinimumWidth(220);
  Theme::setRole(_failedAction, ButtonRole::primary);
  // The action is chosen at the click from the same offersRecovery() that _refresh uses for the
  // label, so one connection serves both kinds of failure.
  connect(_failedAction, &QPushButton::clicked, this, [this] {
    if (_logic->offersRecovery()) {
      _logic->recoverWallet();
    } else {
      _logic->tryAgain();
    }
  });
  column->addWidget(_failedAction, 0, Qt::AlignHCenter);
  column->addStretch(2);
  return page;
}

QWidget* EnrollmentScreen::_buildPending() {
  auto* busy = new BusyView(_body);
  busy->setObjectName(QStringLiteral("enroll_pending"));
  busy->setText(QStringLiteral("Preparing your palm identity…"));
  return busy;
}

// Writes the whole state each time, hidden pages included, and keeps no record of what changed, so
// the logic can emit changed as often as it likes.
void EnrollmentScreen::_refresh() {
  const EnrollmentLogic& l = *_logic;
  switch (l.step()) {
    case EnrollStep::onboarding: _body->setCurrentWidget(_onboarding); break;
    case EnrollStep::liveness: _body->setCurrentWidget(_liveness); break;
    // This one step serves both palms despite its name; handType() below decides which texts and
    // icon are shown.
    case EnrollStep::scanLeft: _body->setCurrentWidget(_scan); break;
    case EnrollStep::failed: _body->setCurrentWidget(_failed); break;
    case EnrollStep::pinSetup:
    case EnrollStep::seedPhrase:
    case EnrollStep::registering:
    case EnrollStep::success:
      _body->setCurrentWidget(_later);
      // Digits typed for the PIN are handled by _later, which gets them when the focus is on it or
      // inside it.
      _later->setFocus();
      break;
  }
  // The pulse only runs while the reticle shows.
  const bool scanShown = _body->currentWidget() == _scan;
  // The state is checked first because Qt warns when a stopped animation is paused or one that is
  // not paused is resumed.
  if (scanShown && _pulse->state() == QAbstractAnimation::Paused) _pulse->resume();
  if (!scanShown && _pulse->state() == QAbstractAnimation::Running) _pulse->pause();
  // Onboarding.
  if (_slides->currentIndex() != l.slideIndex() && l.step() == EnrollStep::onboarding &&
      l.slideIndex() == 0) {
    _slides->setCurrentIndex(0);  // "Try Again" starts at the first slide
  }
  _dots->setCurrent(l.slideIndex());
  _next->setText(l.mainButtonLabel());
  // Step bars.
  _livenessBar->setSteps(l.steps());
  _scanBar->setSteps(l.steps());
  // The scan.
  _preview->setCamera(l.camera());
  const auto& s = l.scan();
  _reticle->setDetection(s.palmBox, s.palmInView);
  _guidance->setGuidance(s.guidance, s.lockProgress);
  const bool left = l.handType() == QLatin1String("LEFT");
  QPixmap hand = Theme::icon(QStringLiteral("pan_tool"), 20, enroll_colors::gold).pixmap(20, 20);
  // One icon serves both palms, flipped horizontally for the right one. It starts from the
  // unflipped icon at each refresh, so flips do not add up.
  if (!left) hand = QPixmap::fromImage(hand.toImage().mirrored(true, false));
  _handIcon->setPixmap(hand);
  _handTitle->setText(left ? QStringLiteral("Left Palm — fingers together, steady")
                           : QStringLiteral("Right Palm — fingers together, steady"));
  _handHint->setText(
      left ? QStringLiteral("Can't use your left hand? Double-tap the scan to switch to your RIGHT "
                            "palm.")
           : QStringLiteral("Double-tap the scan to switch back to your LEFT palm."));
  _switchHand->setText(left ? QStringLiteral("Switch to RIGHT palm")
                            : QStringLiteral("Switch to LEFT palm"));
  _switchHand->setVisible(!l.locked());
  _torch->setIcon(l.torchOn() ? Theme::icon(QStringLiteral("flash_on"), 22, enroll_colors::gold)
                              : Theme::icon(QStringLiteral("flash_off"), 22,
                                            QColor(255, 255, 255, 150)));
  _torch->setProperty("lit", l.torchOn());
  // The camera's size can become known without any resize of the window, so the frame is worked
  // out here as well as in eventFilter.
  _layoutCamera();
  // The failure.
  _failedText->setText(l.errorMessage());
  _failedAction->setText(l.offersRecovery() ? QStringLiteral("Recover My Wallet")
                                            : QStringLiteral("Try Again"));
}

// Example: the 400 x 300 fallback becomes 300 x 400 upright; in an area of 600 x 500 it is scaled
// to 375 x 500 and starts at x = 112 (225 / 2, rounded down), y = 0.
void EnrollmentScreen::_layoutCamera() {
  // The camera's picture upright (its width becomes the height), as large as the area allows.
  QSize camera(400, 300);
  // With no camera, no size yet or an empty one the fallback stays, because an empty size has no
  // ratio to scale by.
  if (auto* c = _logic->camera()) {
    if (auto size = c->previewSize(); size && !size->isEmpty()) camera = *size;
  }
  const QSize upright(camera.height(), camera.width());
  const QSize fitted = upright.scaled(_cameraArea->size(), Qt::KeepAspectRatio);
  const QRect frame(QPoint((_cameraArea->width() - fitted.width()) / 2,
                           (_cameraArea->height() - fitted.height()) / 2),
                    fitted);
  _preview->setGeometry(frame);
  _reticle->setGeometry(frame);
  _reticle->raise();
  // QRect::right() is the last pixel inside, hence the + 1. In the example above the frame ends at
  // 112 + 375 = 487, so the 40 px torch stands at x = 433, y = 14.
  _torch->move(frame.right() + 1 - 14 - _torch->width(), frame.top() + 14);
  _torch->raise();
}

// Runs when the scan page is resized. The new widths resize the camera area in turn, and that
// event leads eventFilter to _layoutCamera, so no direct call is needed.
void EnrollmentScreen::_layoutScan() {
  const bool wide = _scan->width() >= kWideScan;
  // Wide: as wide as the camera's upright frame at the height there is, and the texts beside it,
  // so the two stay together in the middle of the window.
  const int cameraHeight = _scan->height() - _scanBar->sizeHint().height() - 2 * space::lg;
  // Three quarters is the shape of an upright 4:3 picture. A height of 800 asks for 600 + 400 plus
  // the gap and stays under the limit; 1200 asks for 900 + 400 plus the gap and is cut to 1280.
  const int wideColumn = cameraHeight * 3 / 4 + space::lg + kSideWidth;
  _scanColumn->setMaximumWidth(wide ? std::min(kWideColumnWidth, wideColumn) : kColumnWidth);
  _scanBody->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
  _scanBody->setSpacing(wide ? space::lg : space::sm);
  // setFixedWidth sets minimum and maximum alike. With QWIDGETSIZE_MAX it lifts the maximum but
  // raises the minimum just as far, so the next line must bring that back to 0 for the page to get
  // narrow again.
  _scanSide->setFixedWidth(wide ? kSideWidth : QWIDGETSIZE_MAX);
  if (!wide) _scanSide->setMinimumWidth(0);
  // Stacked, the texts must not take height from the camera; side by side they may fill the full
  // height, and their stretches then centre them.
  _scanSide->setSizePolicy(QSizePolicy::Preferred,
                           wide ? QSizePolicy::Preferred : QSizePolicy::Maximum);
}

bool EnrollmentScreen::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _scan && event->type() == QEvent::Resize) _layoutScan();
  if (watched == _cameraArea && event->type() == QEvent::Resize) _layoutCamera();
  if ((watched == _cameraArea || watched == _preview) &&
      event->type() == QEvent::MouseButtonDblClick) {
    // Returning true consumes the double click: if it travelled on from the preview to the area,
    // the palm would be flipped twice and end where it began.
    _logic->flipEnrollHand();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

void EnrollmentScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A show event comes again when the screen is shown after being hidden; the check for an
  // existing wallet runs once.
  if (_checked) return;
  _checked = true;
  // After the first frame is drawn.
  QTimer::singleShot(0, _logic, &EnrollmentLogic::checkExisting);
}

void EnrollmentScreen::keyPressEvent(QKeyEvent* event) {
  if (_logic->step() == EnrollStep::onboarding) {
    if (event->key() == Qt::Key_Right || event->key() == Qt::Key_Return ||
        event->key() == Qt::Key_Enter) {
      _logic->next();
      return;
    }
    // On the first slide Left goes to the base class. Otherwise just the view is moved; the logic
    // learns the new index from currentChanged.
    if (event->key() == Qt::Key_Left && _logic->slideIndex() > 0) {
      _slides->slideTo(_logic->slideIndex() - 1);
      return;
    }
  }
  QWidget::keyPressEvent(event);
}

void EnrollmentScreen::_openLiveness(const QString& citizenId) {
  auto* navigator = Navigator::of(this);
  if (!navigator) {
    // With nowhere to push the page, an invalid QVariant is reported as the result, so the logic
    // still gets an answer.
    _logic->livenessFinished(QVariant());
    return;
  }
  // The result may arrive after the logic is gone, and then it is dropped.
  QPointer<EnrollmentLogic> logic = _logic;
  navigator->push(_livenessPage(citizenId), Navigator::Fade{250},
                  [logic](const QVariant& result) {
                    if (logic) logic->livenessFinished(result);
                  });
}

void EnrollmentScreen::_openExistingDialog(const QString& text) {
  Dialog::Options options;
  options.title = QStringLiteral("Wallet Already Registered");
  options.text = text;
  options.cancelLabel = QStringLiteral("Restore My Wallet");
  options.confirmLabel = QStringLiteral("Start Fresh");
  auto* dialog = Dialog::open(this, options);
  dialog->setDismissible(false);
  QPointer<EnrollmentLogic> logic = _logic;
  connect(dialog, &ModalLayer::finished, this, [logic](int result) {
    if (!logic) return;
    // Any result but kConfirmed counts as restore, so starting fresh takes the explicit button.
    logic->existingAnswer(result == Dialog::kConfirmed ? QStringLiteral("fresh")
                                                       : QStringLiteral("restore"));
  });
}

}  // namespace mox::screens
