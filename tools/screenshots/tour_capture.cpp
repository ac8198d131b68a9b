// The academy tour's pictures, captured from the app's own screens as the tool draws them with
// made-up data, as JPEG at each file's width and ratio. A picture names the shot it is taken
// from and, per marker, the element the marker explains: an object name, "a+b" for the area of
// both, or "name/N" for tab N of a tab bar (or entry N of a drop-down's list, which is drawn in a
// window of its own and so never lies on the picture). The screen may be drawn larger than the file and the picture cut from it (and
// scaled), placed so that as many markers as can lie on their elements; it may also be drawn in
// a narrower window (no narrower than the app's own minimum) and enlarged, as a phone shows the
// same screen larger. A marker that still misses is reported with what lies under it, and the
// tool then exits with 3. A picture whose screen is not built is skipped.

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>

#include "academy/academy_tour.h"
#include "platform/preferences.h"
#include "shell/nav_rail.h"
#include "shots.h"
#include "ui_kit/theme/theme.h"

namespace mox::shots {
namespace {

struct Capture {
  const char* file;
  int width;
  double ratio;
  const char* screen;  // nullptr: not built yet
  const char* state;
  std::vector<const char*> markerTargets;
  // How much wider than the file the window is drawn: the navigation beside the page, which the
  // cut leaves out.
  int beside = 0;
  // What the tour's state adds to the shot's, once it is drawn at a picture size of `file`
  // (a scroll, say).
  std::function<void(QWidget* window, QSize file)> arrange = {};
};

// A page beside the main window's navigation.
constexpr int kBesideRail = screens::NavRail::kRailWidth;

// How much larger than the app draws it a screen may be shown: the window is drawn that much
// narrower (never below the app's minimum) and the picture enlarged, as on a phone.
const std::vector<double> kZooms = {1.0, 1.1, 1.2, 1.3};
// How much taller than the picture the window may be drawn, so that the picture can be cut
// where its markers fall (a page that centres its content puts it lower in a taller window).
const std::vector<int> kExtraHeights = {150, 0, 450, 750};
// Pictures are drawn at twice their size before they are scaled to the file's, so that an
// enlarged screen stays sharp.
constexpr qreal kPixelRatio = 2;

// Scrolls the page so that element `name` lies `y` pixels down the window.
void scrollTo(QWidget* window, const char* name, int y) {
  auto* element = window->findChild<QWidget*>(QString::fromUtf8(name));
  if (!element) return;
  for (QWidget* w = element->parentWidget(); w; w = w->parentWidget()) {
    auto* area = qobject_cast<QScrollArea*>(w);
    if (!area) continue;
    QScrollBar* bar = area->verticalScrollBar();
    bar->setValue(bar->value() + element->mapTo(window, QPoint(0, 0)).y() - y);
    return;
  }
}

// Every file of the tour's folder, shown or not.
const std::vector<Capture>& captures() {
  static const std::vector<Capture> table{
      {"apk_enroll_1_palmkey.jpg", 520, 0.447, "enrollment", "onboarding_palm", {}},
      {"apk_enroll_2_reward.jpg", 520, 0.447, "enrollment", "onboarding_reward", {}},
      {"apk_enroll_3_ownit.jpg", 520, 0.447, "enrollment", "onboarding_own", {"enroll_next"}},
      // The desktop asks for the camera on the app's own permissions page, not in a prompt of
      // the system's.
      {"apk_enroll_4_camera.jpg", 520, 0.447, "permissions", "idle", {"permissions_allow"}},
      // The challenge with the countdown under it.
      {"apk_enroll_5_liveness.jpg", 520, 0.447, "liveness", "scanning_page",
       {"liveness_challenge+liveness_countdown"}},
      {"apk_enroll_6_palm_empty.jpg", 520, 0.447, "enrollment", "scan_empty", {}},
      {"apk_enroll_7_dedup.jpg", 520, 0.447, "enrollment", "failed_duplicate",
       {"enroll_failed_action"}},
      {"apk_enroll_8_palm_ok.jpg", 520, 0.447, "enrollment", "scan_locked", {"enroll_reticle"}},
      // The desktop's first start offers only the recovery: enrolment is the phone's.
      {"apk_restore_1_start.jpg", 520, 0.447, "splash", "choices", {"recoverWalletButton"}},
      {"apk_restore_2_method.jpg", 520, 0.447, "recovery", "methods",
       {"recovery_method_phrase", "recovery_method_guardian"}},
      {"apk_restore_3_options.jpg", 520, 0.447, "recovery", "seed_choice",
       {"recovery_type_words", "recovery_open_file"}},
      {"apk_restore_4_words.jpg", 520, 0.447, "recovery", "word_grid_filled",
       {"recovery_paste_words", "recovery_restore"}},
      {"apk_restore_5_password.jpg", 520, 0.447, "recovery", "file_loaded",
       {"recovery_backup_password", "recovery_file_restore"}},
      {"apk_restore_6_verifying.jpg", 520, 0.447, "recovery", "verifying",
       {"recovery_verify_status"}},
      {"apk_restore_7_guardian.jpg", 520, 0.447, "recovery", "guardian_wait",
       {"recovery_code", "recovery_approvals"}},
      {"academy.jpg", 520, 0.562, "academy", "tab", {"academy_courses"}},
      {"economy.jpg", 520, 0.562, "economy", "snapshot", {"economy_supply"}},
      {"exchange_browse.jpg", 520, 0.562, "exchange", "browse", {"exchange_tabs/0"}},
      {"exchange_myorders.jpg", 520, 0.562, "exchange", "my_orders",
       {"listOrderButton", "listServiceButton"}},
      {"exchange_orderbook.jpg", 520, 0.562, "exchange", "order_book", {"exchange_tabs/2"}},
      {"gov_constitution.jpg", 520, 0.562, "governance", "constitution", {"governanceTabs/1"}, kBesideRail},
      {"gov_petitions.jpg", 520, 0.562, "governance", "petitions_cards", {"governanceTabs/3"}, kBesideRail},
      {"gov_votes.jpg", 520, 0.562, "governance", "votes", {"governanceTabs/2"}, kBesideRail},
      // The bond and the jury's 72 hours, told on the dispute form.
      {"governance.jpg", 520, 0.562, "justice", "cases", {"governanceTabs/0", "disputeBondNotice"},
       kBesideRail,
       [](QWidget* w, QSize file) { scrollTo(w, "disputeBondNotice", file.height() * 7 / 10); }},
      {"home.jpg", 520, 0.562, "home", "filled",
       {"homeSendButton", "homeReceiveButton", "openExchange"}, kBesideRail},
      {"messages.jpg", 520, 0.562, "messages", "speak", {"messagesTabs/0", "messagesAction"}},
      {"messages_contacts.jpg", 520, 0.562, "messages", "contacts", {"messagesTabs/1"}},
      {"messages_enclave.jpg", 520, 0.562, "messages", "forum", {"messagesTabs/2"}},
      {"messages_groups.jpg", 520, 0.562, "messages", "groups", {"messagesTabs/3"}},
      // The nodes known, each with its dot, and their count.
      {"node_status.jpg", 520, 0.562, "node_status", "stats", {"nodeKnownNodes", "nodeKnownCount"},
       0, [](QWidget* w, QSize file) { scrollTo(w, "nodeKnownNodes", file.height() / 10); }},
      {"platform_register.jpg", 520, 0.562, "platform_register", "empty",
       {"platform_register_domain", "platform_register_callback", "platform_register_submit"},
       kBesideRail},
      {"profile_security.jpg", 520, 0.562, "profile", "filled",
       {"profileRequirePin", "profileProofOfLife"}, kBesideRail},
      {"receive_qr.jpg", 520, 0.562, "receive", "plain", {"qr_code", "receive_share"}},
      {"send.jpg", 520, 0.562, "send", "form", {"send_paste", "sendAmountField", "sendSubmitButton"}},
      {"mox_link_verify.jpg", 520, 0.562, "site_pairing", "typed",
       {"pair_digit_0+pair_digit_5", "pair_about", "pair_continue"}, kBesideRail},
      // Creating one: the sheet over the list, scrolled to its button.
      {"vault.jpg", 520, 0.562, "vault", "new_sheet", {"vault_tabs/0", "vault_form_create"}, 0,
       [](QWidget* w, QSize file) { scrollTo(w, "vault_form_create", file.height() * 9 / 10); }},
      {"vault_claim.jpg", 520, 0.562, "vault", "claim", {"vault_tabs/1"}},
      {"vault_justice.jpg", 520, 0.562, "vault", "council", {"vault_tabs/2"}},
      {"profile.jpg", 520, 0.784, "profile", "filled", {}, kBesideRail},
      {"receive_request.jpg", 520, 0.788, "receive", "request", {}},
      // The three ways in are the choices of one drop-down, whose list never lies on the
      // picture: the three markers stand side by side on the drop-down itself.
      {"win_reach_modes.jpg", 560, 0.821, "node_status", "reach_modes",
       {"fullNodeReachMode", "fullNodeReachMode", "fullNodeReachMode"}, 0,
       [](QWidget* w, QSize file) { scrollTo(w, "fullNodeReachMode", file.height() * 6 / 10); }},
  };
  return table;
}

void pump(int ms) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

const screens::ShotEntry* tourEntry(const QString& file) {
  for (const auto& picture : screens::tourPictures()) {
    if (picture.entry.file == file) return &picture.entry;
  }
  return nullptr;
}

// Where `target` is drawn in `window`, as far as it shows; nothing when it is absent or hidden.
// "a+b" names the area that holds both.
std::optional<QRect> elementRect(QWidget* window, const QString& target) {
  if (target.isEmpty()) return std::nullopt;
  if (target.contains(QLatin1Char('+'))) {
    std::optional<QRect> all;
    for (const QString& part : target.split(QLatin1Char('+'))) {
      const auto area = elementRect(window, part);
      if (!area) return std::nullopt;
      all = all ? all->united(*area) : *area;
    }
    return all;
  }
  const qsizetype slash = target.indexOf(QLatin1Char('/'));
  const QString name = slash < 0 ? target : target.left(slash);
  for (auto* element : window->findChildren<QWidget*>(name)) {
    if (!element->isVisibleTo(window)) continue;
    QRect area = element->rect();
    if (slash >= 0) {
      // An entry of a drop-down shows only in its list, a window of its own.
      if (qobject_cast<QComboBox*>(element)) return std::nullopt;
      auto* bar = qobject_cast<QTabBar*>(element);
      if (!bar) continue;
      area = bar->tabRect(target.mid(slash + 1).toInt());
    }
    area.moveTopLeft(element->mapTo(window, area.topLeft()));
    // Only the part its parents show (a scrolled list shows part of its rows).
    for (QWidget* parent = element->parentWidget(); parent && parent != window;
         parent = parent->parentWidget()) {
      area &= QRect(parent->mapTo(window, QPoint(0, 0)), parent->size());
    }
    if (!area.isEmpty()) return area;
  }
  return std::nullopt;
}

// The named widgets under `point` of `window`, innermost first: what a marker lies on.
QString namesAt(QWidget* window, QPoint point) {
  QStringList names;
  for (QWidget* widget = window->childAt(point); widget && widget != window;
       widget = widget->parentWidget()) {
    if (!widget->objectName().isEmpty() && !widget->objectName().startsWith(QLatin1String("qt_"))) {
      names << widget->objectName();
    }
  }
  return names.isEmpty() ? QStringLiteral("nothing named") : names.join(QStringLiteral(" < "));
}

// Where texts, buttons and fields are drawn in `window` (top and bottom), as far as they show:
// the cut's top edge may not run through one (a title cut in half), as the top of a scrolled
// list may.
std::vector<std::pair<int, int>> contentBands(QWidget* window) {
  std::vector<std::pair<int, int>> bands;
  for (auto* widget : window->findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(window)) continue;
    if (!qobject_cast<QLabel*>(widget) && !qobject_cast<QAbstractButton*>(widget) &&
        !qobject_cast<QLineEdit*>(widget) && !qobject_cast<QComboBox*>(widget) &&
        !qobject_cast<QTabBar*>(widget)) {
      continue;
    }
    QRect area(widget->mapTo(window, QPoint(0, 0)), widget->size());
    for (QWidget* parent = widget->parentWidget(); parent && parent != window;
         parent = parent->parentWidget()) {
      area &= QRect(parent->mapTo(window, QPoint(0, 0)), parent->size());
    }
    if (!area.isEmpty()) bands.emplace_back(area.top(), area.bottom());
  }
  return bands;
}

bool cleanTop(const std::vector<std::pair<int, int>>& bands, double y) {
  return std::none_of(bands.begin(), bands.end(),
                      [y](const auto& band) { return band.first + 1 < y && y < band.second; });
}

// A marker is a disc: it explains an element its centre lies within this many pixels of, as
// long as no other marker's element lies nearer.
constexpr double kReach = 10;

double distance(const QRect& element, QPointF point) {
  const QRectF r(element);
  const double dx = std::max({r.left() - point.x(), 0.0, point.x() - r.right()});
  const double dy = std::max({r.top() - point.y(), 0.0, point.y() - r.bottom()});
  return std::hypot(dx, dy);
}

bool under(const std::optional<QRect>& element, QPointF point) {
  return element && distance(*element, point) <= kReach;
}

// Whether marker `i` at `point` lies on its own element and nearer to it than to the others'.
bool lands(const std::vector<std::optional<QRect>>& elements, std::size_t i, QPointF point) {
  if (!under(elements[i], point)) return false;
  const double own = distance(*elements[i], point);
  for (std::size_t j = 0; j < elements.size(); ++j) {
    if (j == i || !elements[j] || *elements[j] == *elements[i]) continue;
    if (distance(*elements[j], point) < own) return false;
  }
  return true;
}

struct Cut {
  QRectF area;  // of the window
  int hits = -1;
  double offCentre = 0;  // how far the markers that land lie from their elements' centres
};

// The part of the window to cut, as wide as the page and at its right (beside the navigation):
// placed so that each marker in turn lies on the centre or just inside an edge of its element
// (kept inside the window), the one that puts the most markers on their elements, and of those
// the one that puts them nearest their centres.
Cut bestCut(QSize window, QSize file, const std::vector<screens::ShotMarker>& markers,
            const std::vector<std::optional<QRect>>& elements,
            const std::vector<std::pair<int, int>>& bands) {
  Cut best;
  const double inset = kReach - 1;
  const QSizeF size(file);
  const double x = window.width() - size.width();
  std::vector<double> ys{0};
  for (const auto& band : bands) ys.push_back(band.second + 1);
  for (std::size_t i = 0; i < markers.size() && i < elements.size(); ++i) {
    if (!elements[i]) continue;
    const QRectF e(*elements[i]);
    const double my = markers[i].y * size.height();
    for (double y : {e.center().y(), e.top() - inset, e.bottom() + inset}) ys.push_back(y - my);
  }
  for (double y : ys) {
    const QRectF area(QPointF(x, std::clamp(y, 0.0, window.height() - size.height())), size);
    if (!cleanTop(bands, area.top())) continue;
    Cut cut{area, 0, 0};
    for (std::size_t i = 0; i < markers.size() && i < elements.size(); ++i) {
      const QPointF point = area.topLeft() + QPointF(markers[i].x * size.width(),
                                                     markers[i].y * size.height());
      if (!lands(elements, i, point)) continue;
      ++cut.hits;
      const QRectF e(*elements[i]);
      const QPointF off = point - e.center();
      cut.offCentre += std::hypot(off.x() / (e.width() / 2 + kReach),
                                  off.y() / (e.height() / 2 + kReach));
    }
    if (cut.hits > best.hits || (cut.hits == best.hits && cut.offCentre < best.offCentre)) {
      best = cut;
    }
  }
  return best;
}

// One drawing of a capture's screen, and the part of it to cut.
struct Placement {
  QWidget* window = nullptr;
  QSize file;  // the file's size, in the window's units
  Cut cut;
  std::vector<QString> targets;
  std::vector<std::optional<QRect>> elements;
};

const std::vector<screens::ShotMarker>& markersOf(const QString& file) {
  static const std::vector<screens::ShotMarker> none;
  const auto* entry = tourEntry(file);
  return entry ? entry->markers : none;
}

// Draws `shot` for `capture` with the window `zoom` times narrower than the file and `extra`
// pixels taller, and finds the best cut.
Placement place(const Capture& capture, const Shot& shot, double zoom, int extra) {
  const QSize file(capture.width, static_cast<int>(std::lround(capture.width / capture.ratio)));
  Placement p;
  p.file = QSize(static_cast<int>(std::lround(file.width() / zoom)),
                 static_cast<int>(std::lround(file.height() / zoom)));
  const QSize drawn = p.file + QSize(capture.beside, extra);
  platform::Preferences::clear();
  p.window = shot.make(drawn);
  p.window->resize(drawn);
  p.window->show();
  pump(60);
  if (shot.settle) shot.settle(p.window);
  pump(60);
  if (capture.arrange) {
    capture.arrange(p.window, p.file);
    pump(60);
  }
  const auto& markers = markersOf(QString::fromUtf8(capture.file));
  for (std::size_t i = 0; i < markers.size(); ++i) {
    p.targets.push_back(i < capture.markerTargets.size()
                            ? QString::fromUtf8(capture.markerTargets[i]) : QString());
    p.elements.push_back(elementRect(p.window, p.targets.back()));
  }
  p.cut = bestCut(drawn, p.file, markers, p.elements, contentBands(p.window));
  return p;
}

void discard(QWidget* window) {
  window->close();
  delete window;
  pump(10);
}

// The cut of the window, drawn sharp and scaled to the file's size.
QImage picture(QWidget* window, const QRectF& area, QSize size) {
  const QRect source = area.toAlignedRect();
  QImage image(source.size() * kPixelRatio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(kPixelRatio);
  image.fill(ui::colors::page);
  window->render(&image, QPoint(), QRegion(source));
  image.setDevicePixelRatio(1);
  return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
      .convertToFormat(QImage::Format_RGB32);
}

}  // namespace

int captureTourPictures(const QString& dir, const QStringList& only) {
  QDir().mkpath(dir);
  const auto shots = allShots();
  int misses = 0;
  for (const auto& capture : captures()) {
    const QString file = QString::fromUtf8(capture.file);
    if (!only.isEmpty() && !only.contains(file)) continue;
    const Shot* shot = nullptr;
    for (const auto& candidate : shots) {
      if (capture.screen && candidate.screen == QLatin1String(capture.screen) &&
          candidate.state == QLatin1String(capture.state)) {
        shot = &candidate;
      }
    }
    if (!shot) {
      std::printf("%s: not built yet, no file\n", capture.file);
      continue;
    }
    const auto& markers = markersOf(file);
    // The app's own size first; a narrower window only where it puts more markers in place.
    // The most markers in place; then a picture that keeps the top of the screen (its title);
    // then the first tried.
    Placement best;
    const auto topKept = [](const Placement& p) { return p.cut.area.top() < 0.5; };
    const auto better = [&](const Placement& p) {
      if (p.cut.hits != best.cut.hits) return p.cut.hits > best.cut.hits;
      return topKept(p) && !topKept(best);
    };
    const auto done = [&] {
      return best.window && best.cut.hits >= static_cast<int>(markers.size()) && topKept(best);
    };
    for (double zoom : kZooms) {
      if (capture.width / zoom < ui::window::minimumWidth - 0.5 || done()) break;
      for (int extra : kExtraHeights) {
        Placement p = place(capture, *shot, zoom, extra);
        if (better(p)) {
          if (best.window) discard(best.window);
          best = std::move(p);
        } else {
          discard(p.window);
        }
        if (done()) break;
      }
    }
    // Each marker must lie on the element it explains.
    const QRectF& area = best.cut.area;
    for (std::size_t i = 0; i < markers.size(); ++i) {
      const QPointF point =
          area.topLeft() + QPointF(markers[i].x * area.width(), markers[i].y * area.height());
      if (lands(best.elements, i, point)) continue;
      const QRect element = best.elements[i].value_or(QRect());
      std::fprintf(stderr, "%s: marker %zu at (%.0f, %.0f) misses %s (%s); under it: %s\n",
                   capture.file, i + 1, point.x(), point.y(),
                   best.targets[i].isEmpty() ? "no element named" : qPrintable(best.targets[i]),
                   best.elements[i] ? qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                     .arg(element.x())
                                                     .arg(element.y())
                                                     .arg(element.width())
                                                     .arg(element.height()))
                                    : "not shown",
                   qPrintable(namesAt(best.window, point.toPoint())));
      ++misses;
    }
    const QSize size(capture.width, static_cast<int>(std::lround(capture.width / capture.ratio)));
    const QString path = dir + QLatin1Char('/') + file;
    if (!picture(best.window, area, size).save(path, "JPG", 72)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return 1;
    }
    std::printf("%s (window %dx%d, cut %.0f,%.0f %.0fx%.0f)\n", qPrintable(path),
                best.window->width(), best.window->height(), area.x(), area.y(), area.width(),
                area.height());
    discard(best.window);
  }
  return misses > 0 ? 3 : 0;
}

}  // namespace mox::shots
