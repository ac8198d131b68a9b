/*
 * Asks for a fixed list of permissions one after another and then calls onDone a single time.
 * PermissionsLogic holds the state and the screen draws it again on each changed signal. Both
 * first buttons lead to requestAll, which ends in done() or, when a permission is permanently
 * denied, in the blocked panel with its ways to the settings and onward. While questions or
 * settings are open, the external activity flag is raised through the services.
 */
#include "pin/permissions_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/diag.h"
#include "relay/relay_connector.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

// Answers each request with granted and opens no settings, so requestAll runs straight through to
// done() with these services. Only the external activity flag reaches other code.
PermissionServices PermissionServices::desktop() {
  PermissionServices s;
  s.request = [](QString) -> QCoro::Task<PermissionAnswer> { co_return PermissionAnswer::granted; };
  s.openSettings = []() -> QCoro::Task<void> { co_return; };
  s.setExternalActivity = [](bool open) { sdk::RelayConnector::setExternalActivityOpen(open); };
  return s;
}

// The order here is the order of asking, and the strings go to the request function unchanged. The
// list is static, so the reference stays valid while requestAll waits inside its loop.
const QStringList& PermissionsLogic::permissions() {
  static const QStringList all = {QStringLiteral("microphone"), QStringLiteral("camera"),
                                  QStringLiteral("notifications"), QStringLiteral("photos")};
  return all;
}

PermissionsLogic::PermissionsLogic(std::function<void()> onDone, PermissionServices services,
                                   QObject* parent)
    : QObject(parent), _onDone(std::move(onDone)), _services(std::move(services)) {}

// Reached from the end of requestAll, the Continue button and the zero timer, so the flag lets
// only the first call through. It is set before the callback runs, so a call back into done() from
// there returns at once.
void PermissionsLogic::done() {
  if (_done) return;
  _done = true;
  if (_onDone) _onDone();
}

QCoro::Task<void> PermissionsLogic::requestAll() {
  // A second press during a round would put the same questions twice.
  if (_requesting) co_return;
  const auto alive = _lifeline.token();
  _requesting = true;
  _blocked = false;
  Q_EMIT changed();
  _services.setExternalActivity(true);
  // Collected in a local, so the blocked panel cannot appear before the last question has been
  // answered.
  bool blocked = false;
  try {
    for (const QString& permission : permissions()) {
      auto job = _services.request(permission);
      const PermissionAnswer answer = co_await std::move(job);
      // Only a permanent denial counts; any other answer just moves on. One such answer is enough:
      // granted, permanentlyDenied, granted, granted still ends as blocked, and the remaining
      // questions are asked all the same.
      blocked = blocked || answer == PermissionAnswer::permanentlyDenied;
    }
  } catch (const std::exception& error) {
    platform::diagLine(QStringLiteral("[PermissionsBundle] request error: ") +
                   QString::fromUtf8(error.what()));
    // An error ends the round without asking the rest and drops a denial seen earlier, so the flow
    // goes on to done() instead of holding the user on this screen.
    blocked = false;
  }
  _services.setExternalActivity(false);
  if (!alive) co_return;
  // Only this path clears _requesting. When the round ends in done(), it stays true and the
  // buttons remain disabled while the caller moves on.
  if (blocked) {
    _requesting = false;
    _blocked = true;
    Q_EMIT changed();
    co_return;
  }
  done();
}

void PermissionsLogic::skip() {
  // Not a way around the questions: it asks the same ones.
  if (!_requesting) requestAll();
}

// Changes none of the drawn state: the blocked panel stays up after the settings were opened, and
// Continue is the way on. An error is only logged.
QCoro::Task<void> PermissionsLogic::openSettings() {
  _services.setExternalActivity(true);
  try {
    co_await _services.openSettings();
  } catch (const std::exception& error) {
    platform::diagLine(QStringLiteral("[PermissionsBundle] settings error: ") +
                   QString::fromUtf8(error.what()));
  }
  _services.setExternalActivity(false);
}

namespace {

// Word wrap lets the labels follow a narrow window, which matters because the scroll area below
// has no horizontal bar.
QLabel* text(const QString& value, TextRole role, QWidget* parent) {
  auto* label = new QLabel(value, parent);
  Theme::setRole(label, role);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// Builds both the action buttons and the blocked panel up front; _refresh then shows one of the
// two. The logic is a child of the screen and is deleted with it.
PermissionsBundleScreen::PermissionsBundleScreen(std::function<void()> onDone,
                                                 PermissionServices services, bool moveOnAtOnce,
                                                 QWidget* parent)
    : QWidget(parent), _logic(new PermissionsLogic(std::move(onDone), std::move(services), this)) {
  setObjectName(QStringLiteral("permissions_screen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  // The body takes the width of the viewport, so long texts wrap and the page scrolls only up and
  // down.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  outer->addWidget(scroll);
  auto* body = new QWidget(scroll);
  body->setObjectName(QStringLiteral("permissions_body"));
  // The id selector limits the transparent background to this widget; a bare rule would pass on to
  // its children.
  body->setStyleSheet(QStringLiteral("#permissions_body { background: transparent; }"));
  scroll->setWidget(body);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(space::lg, space::lg, space::lg, space::lg);
  column->setSpacing(space::sm);
  // Together with the stretch at the end, this centres the content vertically when the window is
  // taller than it needs.
  column->addStretch(1);

  column->addWidget(Theme::iconLabel(QStringLiteral("shield"), 48, colors::teal, body), 0,
                    Qt::AlignHCenter);
  auto* title = text(QStringLiteral("Allow MOX to use these"), TextRole::headline, body);
  title->setAlignment(Qt::AlignHCenter);
  column->addWidget(title);
  auto* line = text(QStringLiteral("Set up everything once so the app works smoothly."),
                    TextRole::secondary, body);
  line->setAlignment(Qt::AlignHCenter);
  column->addWidget(line);
  column->addSpacing(space::sm);

  struct Row {
    const char* icon;
    const char* title;
    const char* description;
  };
  // These rows match the entries of PermissionsLogic::permissions() in number and order, but
  // nothing ties them together: a permission added there needs its row here.
  const Row rows[] = {
      {"mic", "Microphone", "Voice notes, voice calls, video calls."},
      {"photo_camera", "Camera", "Palm scan, QR codes, video calls."},
      {"notifications", "Notifications", "Incoming calls, messages, payments."},
      {"photo_library", "Photos", "Attach images, scan QR from gallery."},
  };
  for (const Row& row : rows) {
    auto* item = new QHBoxLayout;
    item->setSpacing(space::sm);
    item->addWidget(Theme::iconLabel(QString::fromLatin1(row.icon), 24, colors::gold, body), 0,
                    Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    texts->addWidget(text(QString::fromLatin1(row.title), TextRole::bodyStrong, body));
    texts->addWidget(text(QString::fromUtf8(row.description), TextRole::secondary, body));
    item->addLayout(texts, 1);
    column->addLayout(item);
  }
  column->addSpacing(space::sm);
  auto* note = text(
      QStringLiteral("MOX never sends this data to anyone. It is only used on your phone."),
      TextRole::caption, body);
  note->setAlignment(Qt::AlignHCenter);
  column->addWidget(note);
  column->addSpacing(space::sm);

  _actions = new QWidget(body);
  auto* actions = new QVBoxLayout(_actions);
  actions->setContentsMargins(0, 0, 0, 0);
  // The doubled ampersand draws a single one; alone it would mark a keyboard shortcut.
  _allow = new QPushButton(QStringLiteral("Allow All && Continue"), _actions);
  _allow->setObjectName(QStringLiteral("permissions_allow"));
  Theme::setRole(_allow, ButtonRole::primary);
  // A layout on the button itself centres the spinner over it, where the text is drawn when the
  // button is idle.
  auto* allowRow = new QHBoxLayout(_allow);
  allowRow->setContentsMargins(0, 0, 0, 0);
  _spinner = new BusyIndicator(_allow, 20, 2);
  _spinner->setColor(colors::textOnAccent);
  allowRow->addWidget(_spinner, 0, Qt::AlignCenter);
  actions->addWidget(_allow);
  _skip = new QPushButton(QStringLiteral("Skip for now"), _actions);
  _skip->setObjectName(QStringLiteral("permissions_skip"));
  Theme::setRole(_skip, ButtonRole::text);
  actions->addWidget(_skip);
  column->addWidget(_actions);
  connect(_allow, &QPushButton::clicked, _logic, [this] { _logic->requestAll(); });
  connect(_skip, &QPushButton::clicked, _logic, &PermissionsLogic::skip);

  _blockedPanel = new QWidget(body);
  auto* blocked = new QVBoxLayout(_blockedPanel);
  blocked->setContentsMargins(0, 0, 0, 0);
  auto* blockedNote = text(QStringLiteral("Some permissions were blocked. Open system Settings to "
                                          "enable them, or continue and turn them on later."),
                           TextRole::body, _blockedPanel);
  blockedNote->setStyleSheet(QStringLiteral("color: %1;").arg(Theme::css(colors::amber)));
  blocked->addWidget(blockedNote);
  auto* buttons = new QHBoxLayout;
  auto* settings = new QPushButton(QStringLiteral("Open Settings"), _blockedPanel);
  settings->setObjectName(QStringLiteral("permissions_settings"));
  Theme::setRole(settings, ButtonRole::outlined);
  auto* go = new QPushButton(QStringLiteral("Continue"), _blockedPanel);
  go->setObjectName(QStringLiteral("permissions_continue"));
  Theme::setRole(go, ButtonRole::primary);
  buttons->addWidget(settings, 1);
  buttons->addWidget(go, 1);
  blocked->addLayout(buttons);
  column->addWidget(_blockedPanel);
  column->addStretch(1);
  connect(settings, &QPushButton::clicked, _logic, [this] { _logic->openSettings(); });
  // Goes straight to done(), so nothing is asked again.
  connect(go, &QPushButton::clicked, _logic, &PermissionsLogic::done);

  connect(_logic, &PermissionsLogic::changed, this, &PermissionsBundleScreen::_refresh);
  // Needs the widgets of both panels, so it follows their creation.
  _refresh();
  // The zero timer fires once control is back in the event loop, so onDone does not run inside
  // this constructor. With the logic as receiver, the call is dropped if the screen is destroyed
  // first.
  if (moveOnAtOnce) {
    // Nothing to ask on the desktop: the caller moves on after the first frame.
    QTimer::singleShot(0, _logic, &PermissionsLogic::done);
  }
}

void PermissionsBundleScreen::_refresh() {
  const bool busy = _logic->requesting();
  // The two panels exclude each other, as both follow the same flag.
  _actions->setVisible(!_logic->blocked());
  _blockedPanel->setVisible(_logic->blocked());
  _allow->setEnabled(!busy);
  _skip->setEnabled(!busy);
  // The text is emptied to make way for the spinner. The label is repeated from the constructor,
  // so the two must be changed together.
  _allow->setText(busy ? QString() : QStringLiteral("Allow All && Continue"));
  _spinner->setVisible(busy);
}

}  // namespace mox::screens
