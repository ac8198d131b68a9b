// The academy tour's pictures, captured from the app's own screens as the tool draws them with
// made-up data: each at its file's width and ratio, as JPEG. A picture names the shot it is
// taken from and, per marker, the element the marker must lie on (empty: not checked); a
// marker off its element is reported, and a picture whose screen is not built yet is skipped.

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QWidget>

#include <cstdio>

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
};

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
      {"apk_restore_2_method.jpg", 520, 0.447, "recovery", "methods", {}},
      {"apk_restore_3_options.jpg", 520, 0.447, "recovery", "seed_choice", {}},
      {"apk_restore_4_words.jpg", 520, 0.447, "recovery", "word_grid_filled", {}},
      {"apk_restore_5_password.jpg", 520, 0.447, "recovery", "file_loaded", {}},
      {"apk_restore_6_verifying.jpg", 520, 0.447, "recovery", "verifying", {}},
      {"apk_restore_7_guardian.jpg", 520, 0.447, "recovery", "guardian_wait", {}},
      {"academy.jpg", 520, 0.562, "academy", "tab", {"academy_courses"}},
      {"economy.jpg", 520, 0.562, "economy", "snapshot", {}},
      {"exchange_browse.jpg", 520, 0.562, "exchange", "browse", {}},
      {"exchange_myorders.jpg", 520, 0.562, "exchange", "my_orders", {}},
      {"exchange_orderbook.jpg", 520, 0.562, "exchange", "order_book", {}},
      {"gov_constitution.jpg", 520, 0.562, "governance", "constitution", {}},
      {"gov_petitions.jpg", 520, 0.562, "governance", "petitions_cards", {}},
      {"gov_votes.jpg", 520, 0.562, "governance", "votes", {}},
      {"governance.jpg", 520, 0.562, "governance", "justice", {}},
      {"home.jpg", 520, 0.562, "home", "filled", {}},
      {"messages.jpg", 520, 0.562, "messages", "speak", {}},
      {"messages_contacts.jpg", 520, 0.562, "messages", "contacts", {}},
      {"messages_enclave.jpg", 520, 0.562, "messages", "forum", {}},
      {"messages_groups.jpg", 520, 0.562, "messages", "groups", {}},
      {"node_status.jpg", 520, 0.562, "node_status", "stats", {}},
      {"platform_register.jpg", 520, 0.562, nullptr, nullptr, {}},
      {"profile_security.jpg", 520, 0.562, "profile", "filled", {}},
      {"receive_qr.jpg", 520, 0.562, "receive", "plain", {}},
      {"send.jpg", 520, 0.562, "send", "form", {}},
      {"mox_link_verify.jpg", 520, 0.562, nullptr, nullptr, {}},
      {"vault.jpg", 520, 0.562, "vault", "my_vaults", {}},
      {"vault_claim.jpg", 520, 0.562, "vault", "claim", {}},
      {"vault_justice.jpg", 520, 0.562, "vault", "council", {}},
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
    platform::Preferences::clear();
    QWidget* window = shot->make(size);
    window->resize(size);
    window->show();
    pump(60);
    if (shot->settle) shot->settle(window);
    pump(60);
    // Each marker must lie on the element it explains.
    if (const auto* entry = tourEntry(file)) {
      for (std::size_t i = 0; i < entry->markers.size() && i < capture.markerTargets.size(); ++i) {
        const QString target = QString::fromUtf8(capture.markerTargets[i]);
        if (target.isEmpty()) continue;
        auto* element = window->findChild<QWidget*>(target);
        const QPoint point(static_cast<int>(entry->markers[i].x * size.width()),
                           static_cast<int>(entry->markers[i].y * size.height()));
        const bool on = element && element->isVisible() &&
                        QRect(element->mapTo(window, QPoint(0, 0)), element->size()).contains(point);
        if (!on) {
          std::fprintf(stderr, "%s: marker %zu misses %s\n", capture.file, i + 1, qPrintable(target));
          ++misses;
        }
      }
    }
    const QImage picture = window->grab().toImage().scaled(size, Qt::IgnoreAspectRatio,
                                                           Qt::SmoothTransformation);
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
