#pragma once
// The node status page's software updates: "Check for updates" looks for a release manifest
// signed by the release key and newer than this app; "Update to …" downloads that release,
// keeps it only when it matches the signed manifest, and hands it to the system (an installer
// runs and the app ends, a portable archive opens and the app stays).

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "common/json/json.h"
#include "node_control/update_service.h"
#include "platform/lifeline.h"

namespace mox::screens {

struct UpdateServices {
  std::function<QCoro::Task<std::optional<json::Json>>()> fetchVerifiedManifest;
  std::function<sdk::UpdateCheckResult(const json::Json& manifest, const QString& version)>
      checkForUpdate;
  std::function<QString()> appVersion;
  std::function<QCoro::Task<std::optional<QString>>(sdk::UpdateArtifact,
                                                    std::function<void(double)>)>
      download;
  std::function<QCoro::Task<bool>(QString path)> launchInstaller;
  // Ends the app once an installer has started, so it can replace this one.
  std::function<void()> quit;
  std::chrono::milliseconds quitDelay{800};

  static UpdateServices real();
};

class UpdateLogic : public QObject {
  Q_OBJECT
 public:
  explicit UpdateLogic(UpdateServices services = UpdateServices::real(), QObject* parent = nullptr);

  bool checkingUpdate() const { return _checkingUpdate; }
  bool downloading() const { return _downloading; }
  // 0 while nothing is known of the download's length.
  double downloadProgress() const { return _downloadProgress; }
  QString updateStatus() const { return _updateStatus; }
  // The status says a check or an update failed (drawn as an error).
  bool statusFailed() const { return _statusFailed; }
  const std::optional<sdk::UpdateArtifact>& updateArtifact() const { return _updateArtifact; }

  QCoro::Task<void> checkForUpdate();
  QCoro::Task<void> downloadAndApply();

 Q_SIGNALS:
  void changed();

 private:
  void _setStatus(const QString& status, bool failed = false);

  UpdateServices _services;
  bool _checkingUpdate = false;
  bool _downloading = false;
  double _downloadProgress = 0;
  QString _updateStatus;
  bool _statusFailed = false;
  std::optional<sdk::UpdateArtifact> _updateArtifact;
  platform::Lifeline _lifeline;
};

}  // namespace mox::screens
