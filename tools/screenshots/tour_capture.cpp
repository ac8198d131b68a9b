// The academy tour's pictures, captured from the app's own screens as the tool draws them with
// made-up data, as JPEG at each file's width and ratio. A picture names the shot it is taken
// from and, per marker, the element the marker explains: an object name, or "name/N" for tab N
// of a tab bar. The screen may be drawn larger than the file and the picture cut from it (and
// scaled), placed so that as many markers as can lie on their elements; a marker that still
// misses is reported with what lies under it. A picture whose screen is not built is skipped.

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QTabBar>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "academy/academy_tour.h"
#include "platform/preferences.h"
#include "shots.h"

namespace mox::shots {
namespace {

struct Capture {
  const char* file;
  int width;
  double ratio;
  const char* screen;  // nullptr: not built yet
  const char* state;
  std::vector<const char*> markerTargets;
  // How much larger than the file the screen is drawn, so that the picture can be cut where
  // its markers fall (taller only, by default: a wider window would be cut at its side); and
  // the sizes of cut tried, as a share of the file's (above 1: more of the screen, drawn
  // smaller).
  QSize room = {0, 150};
  std::vector<double> scales = {1.0, 1.08, 1.16};
};

// A screen inside the main window, drawn wider so that the cut can leave the navigation out.
const QSize kBesideRail{80, 150};

// Every file of the tour's folder, shown or not.
const std::vector<Capture>& captures() {
  static const std::vector<Capture> table{
      {"apk_enroll_1_palmkey.jpg", 520, 0.447, "enrollment", "onboarding_palm", {}},
      {"apk_enroll_2_reward.jpg", 520, 0.447, "enrollment", "onboarding_reward", {}},
      {"apk_enroll_3_ownit.jpg", 520, 0.447, "enrollment", "onboarding_own", {"enroll_next"}},
      {"apk_enroll_4_camera.jpg", 520, 0.447, nullptr, nullptr, {}},
      {"apk_enroll_5_liveness.jpg", 520, 0.447, nullptr, nullptr, {}},
      {"apk_enroll_6_palm_empty.jpg", 520, 0.447, "enrollment", "scan_empty", {}},
      {"apk_enroll_7_dedup.jpg", 520, 0.447, nullptr, nullptr, {}},
      {"apk_enroll_8_palm_ok.jpg", 520, 0.447, "enrollment", "scan_locked", {"enroll_reticle"}},
      {"apk_restore_1_start.jpg", 520, 0.447, nullptr, nullptr, {}},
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
      {"governance.jpg", 520, 0.562, "justice", "cases", {"governanceTabs/0", "disputeFile"}, kBesideRail},
      {"home.jpg", 520, 0.562, "home", "filled",
       {"homeSendButton", "homeReceiveButton", "openExchange"}, kBesideRail},
      {"messages.jpg", 520, 0.562, "messages", "speak", {"messagesTabs/0", "messagesAction"}},
      {"messages_contacts.jpg", 520, 0.562, "messages", "contacts", {"messagesTabs/1"}},
      {"messages_enclave.jpg", 520, 0.562, "messages", "forum", {"messagesTabs/2"}},
      {"messages_groups.jpg", 520, 0.562, "messages", "groups", {"messagesTabs/3"}},
      {"node_status.jpg", 520, 0.562, "node_status", "stats",
       {"nodeConnectionCard", "nodeKnownCount"}},
      {"platform_register.jpg", 520, 0.562, nullptr, nullptr, {}},
      {"profile_security.jpg", 520, 0.562, "profile", "filled",
       {"profileRequirePin", "profileProofOfLife"}},
      {"receive_qr.jpg", 520, 0.562, "receive", "plain", {"qr_code", "receive_copy_id"}},
      {"send.jpg", 520, 0.562, "send", "form", {"send_paste", "sendAmountField", "sendSubmitButton"}},
      {"mox_link_verify.jpg", 520, 0.562, nullptr, nullptr, {}},
      {"vault.jpg", 520, 0.562, "vault", "my_vaults", {"vault_tabs/0", "vault_new"}},
      {"vault_claim.jpg", 520, 0.562, "vault", "claim", {"vault_tabs/1"}},
      {"vault_justice.jpg", 520, 0.562, "vault", "council", {"vault_tabs/2"}},
      {"profile.jpg", 520, 0.784, "profile", "filled", {}},
      {"receive_request.jpg", 520, 0.788, "receive", "request", {}},
      {"win_reach_modes.jpg", 560, 0.821, nullptr, nullptr, {}},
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
std::optional<QRect> elementRect(QWidget* window, const QString& target) {
  if (target.isEmpty()) return std::nullopt;
  const qsizetype slash = target.indexOf(QLatin1Char('/'));
  const QString name = slash < 0 ? target : target.left(slash);
  for (auto* element : window->findChildren<QWidget*>(name)) {
    if (!element->isVisibleTo(window)) continue;
    QRect area = element->rect();
    if (slash >= 0) {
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

// A marker is a disc: it explains an element its centre lies within this many pixels of.
constexpr double kReach = 10;

bool under(const std::optional<QRect>& element, QPointF point) {
  return element && QRectF(*element).adjusted(-kReach, -kReach, kReach, kReach).contains(point);
}

struct Cut {
  QRectF area;  // of the window
  int hits = -1;
};

// The part of the window to cut: of each scale tried, placed with each marker's element under
// it in turn (kept inside the window), the one that puts the most markers on their elements.
Cut bestCut(QSize window, QSize file, const std::vector<screens::ShotMarker>& markers,
            const std::vector<std::optional<QRect>>& elements, const std::vector<double>& scales) {
  Cut best;
  for (double scale : scales) {
    const QSizeF size(file.width() * scale, file.height() * scale);
    if (size.width() > window.width() + 0.5 || size.height() > window.height() + 0.5) continue;
    std::vector<QPointF> origins{QPointF(0, 0)};
    for (std::size_t i = 0; i < markers.size() && i < elements.size(); ++i) {
      if (!elements[i]) continue;
      origins.push_back(QRectF(*elements[i]).center() -
                        QPointF(markers[i].x * size.width(), markers[i].y * size.height()));
    }
    for (QPointF origin : origins) {
      origin.setX(std::clamp(origin.x(), 0.0, window.width() - size.width()));
      origin.setY(std::clamp(origin.y(), 0.0, window.height() - size.height()));
      const QRectF area(origin, size);
      int hits = 0;
      for (std::size_t i = 0; i < markers.size() && i < elements.size(); ++i) {
        const QPointF point = area.topLeft() + QPointF(markers[i].x * size.width(),
                                                       markers[i].y * size.height());
        if (under(elements[i], point)) ++hits;
      }
      if (hits > best.hits) best = {area, hits};
    }
  }
  return best;
}

}  // namespace

int captureTourPictures(const QString& dir) {
  QDir().mkpath(dir);
  const auto shots = allShots();
  int written = 0;
  int misses = 0;
  for (const auto& capture : captures()) {
    const QString file = QString::fromUtf8(capture.file);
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
    const QSize size(capture.width, static_cast<int>(std::lround(capture.width / capture.ratio)));
    const QSize drawn = size + capture.room;
    platform::Preferences::clear();
    QWidget* window = shot->make(drawn);
    window->resize(drawn);
    window->show();
    pump(60);
    if (shot->settle) shot->settle(window);
    pump(60);
    static const std::vector<screens::ShotMarker> none;
    const auto* entry = tourEntry(file);
    const auto& markers = entry ? entry->markers : none;
    std::vector<QString> targets;
    std::vector<std::optional<QRect>> elements;
    for (std::size_t i = 0; i < markers.size(); ++i) {
      targets.push_back(i < capture.markerTargets.size()
                            ? QString::fromUtf8(capture.markerTargets[i]) : QString());
      elements.push_back(elementRect(window, targets.back()));
    }
    const Cut cut = bestCut(drawn, size, markers, elements, capture.scales);
    // Each marker must lie on the element it explains.
    for (std::size_t i = 0; i < markers.size(); ++i) {
      const QPointF point = cut.area.topLeft() + QPointF(markers[i].x * cut.area.width(),
                                                         markers[i].y * cut.area.height());
      if (under(elements[i], point)) continue;
      std::fprintf(stderr, "%s: marker %zu misses %s; under it: %s\n", capture.file, i + 1,
                   targets[i].isEmpty() ? "(no element named)" : qPrintable(targets[i]),
                   qPrintable(namesAt(window, point.toPoint())));
      ++misses;
    }
    const QImage picture = window->grab(cut.area.toAlignedRect())
                               .toImage()
                               .scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QString path = dir + QLatin1Char('/') + file;
    if (!picture.save(path, "JPG", 72)) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
      return 1;
    }
    std::printf("%s\n", qPrintable(path));
    ++written;
    window->close();
    delete window;
    pump(10);
  }
  return misses > 0 ? 3 : 0;
}

}  // namespace mox::shots
