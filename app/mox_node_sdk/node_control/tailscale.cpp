/*
 * Drives the `tailscale` command line client through child processes and reports back through the
 * node controller's values, return values and thrown errors. Sign-in state is judged by the
 * MagicDNS name in the client's status output, which the Funnel start also returns as its result.
 * The controller reaches the sign-in check and the Funnel start through hooks, while sign-in and
 * installation are called directly. The longer flows take a lifeline token before their first wait
 * and test it after each one, because this object may have been destroyed meanwhile and its
 * members must not be touched then.
 */
#include "node_control/tailscale.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <qcoro/qcorotimer.h>

#include "common/json/json.h"
#include "node_control/local_node.h"
#include "platform/diag.h"
#include "platform/http_get.h"
#include "platform/process_runner.h"
#include "platform/program_finder.h"
#include "platform/tailscale_paths.h"

namespace mox::sdk {
namespace {

constexpr const char* kTag = "TAILSCALE";
// The vendor's installer is some tens of megabytes; anything far larger is not it.
constexpr qint64 kInstallerMaxBytes = 512LL * 1024 * 1024;
constexpr std::chrono::milliseconds kDownloadConnect{20'000};
constexpr std::chrono::milliseconds kDownloadResponse{600'000};

// Makes a new decoder for each call, so it fits complete output only; a stream that arrives in
// chunks needs a decoder that remembers a split character. Invalid bytes become replacement
// characters and do not fail the call.
QString decode(const QByteArray& bytes) {
  QStringDecoder decoder(QStringDecoder::Utf8);
  return decoder(bytes);
}

NodeControlError failure(const QString& text) {
  return NodeControlError(text.toStdString());
}

// `status --json` → Self.DNSName, or "" when it is absent or the output is not that object.
QString dnsNameOf(const QByteArray& output) {
  const auto status = json::parse(output.toStdString());
  // Each step down the JSON is checked for its type, so unexpected output ends as an empty name,
  // which callers read as not signed in, and not as an exception.
  if (!status || !status->is_object()) return {};
  const auto self = status->find("Self");
  if (self == status->end() || !self->is_object()) return {};
  const auto name = self->find("DNSName");
  if (name == self->end() || !name->is_string()) return {};
  return QString::fromStdString(name->get<std::string>());
}

// Takes its arguments by value, so they live in the coroutine itself while it waits.
QCoro::Task<QString> magicDnsName(QString program, std::chrono::milliseconds runLimit) {
  platform::ProcessRequest request(std::move(program),
                                   {QStringLiteral("status"), QStringLiteral("--json")},
                                   std::nullopt, runLimit);
  auto running = platform::processRunner()->run(std::move(request));
  const auto result = co_await std::move(running);
  // A client that cannot start, hangs, crashes or reports an error gives the same empty answer as
  // one that is signed out.
  if (!result.started || result.timedOut || result.crashed || result.exitCode != 0) co_return {};
  co_return dnsNameOf(result.standardOutput);
}

// What a step of the client's set-up throws when the app ended while it waited.
NodeControlError ended() {
  return NodeControlError("The app is ending.");
}

// A path that names an existing file, or nothing.
std::optional<QString> existing(std::optional<QString> path) {
  if (!path || path->isEmpty() || !QFileInfo::exists(*path)) return std::nullopt;
  return path;
}

}  // namespace

Tailscale::Settings Tailscale::Settings::defaults() {
  Settings settings;
  settings.installPaths = platform::tailscaleInstallPaths();
  // No instructions become an empty string, and that is what installTailscale reads as permission
  // to install the client itself.
  settings.installInstructions = platform::tailscaleInstallInstructions().value_or(QString());
  settings.signatures = platform::systemCodeSignatureCheck();
  return settings;
}

Tailscale::Tailscale(NodeController& controller, Settings settings)
    : _controller(controller), _settings(std::move(settings)) {}

Tailscale::~Tailscale() = default;

QString Tailscale::funnelTarget() {
  return QStringLiteral("https+insecure://localhost:%1")
      .arg(LocalNodePorts::fromEnvironment().citizen);
}

QString Tailscale::findVendorLink(const QString& text) const {
  // The host is escaped so that its dots match only dots, and the match then runs to the next
  // white space. Punctuation of the surrounding sentence is therefore caught too: a link ending in
  // "/a/x)." loses the "." and then the ")" in the loop below.
  const QRegularExpression pattern(QStringLiteral("https://") +
                                   QRegularExpression::escape(_settings.loginHost) +
                                   QStringLiteral("/\\S*"));
  const auto match = pattern.match(text);
  if (!match.hasMatch()) return {};
  QString link = match.captured(0);
  while (!link.isEmpty() && (link.endsWith(QLatin1Char(')')) || link.endsWith(QLatin1Char('.')) ||
                             link.endsWith(QLatin1Char(',')) || link.back().isSpace())) {
    link.chop(1);
  }
  return link;
}

std::optional<QString> Tailscale::_tailscaleBin() const {
  if (auto found = NodeController::which(QStringLiteral("tailscale"))) return found;
  for (const auto& candidate : tailscaleCandidates()) {
    if (QFileInfo::exists(candidate)) return candidate;
  }
  return std::nullopt;
}

QCoro::Task<bool> Tailscale::isTailscaleLoggedIn() {
  const auto program = _tailscaleBin();
  if (!program) co_return false;
  try {
    // The run limit is read before the wait and no member is used after it, so this coroutine
    // needs no lifeline token.
    auto asking = magicDnsName(*program, _settings.runLimit);
    const QString name = co_await std::move(asking);
    co_return !name.isEmpty();
  } catch (const std::exception&) {
    co_return false;
  }
}

// Throws when the program did not start, timed out or crashed, but returns a non-zero exit code as
// a normal result, because the Funnel start has to search that output for a link.
QCoro::Task<Tailscale::RunOutput> Tailscale::_runNoStdin(QString program, QStringList arguments) {
  // Kept before the arguments are moved into the request, for the time-out text; value(0) gives an
  // empty string for an empty list.
  const QString first = arguments.value(0);
  const auto limit = _settings.runLimit;
  platform::ProcessRequest request(std::move(program), std::move(arguments), std::nullopt, limit);
  auto running = platform::processRunner()->run(std::move(request));
  const auto result = co_await std::move(running);
  if (!result.started) throw failure(result.errorText);
  RunOutput output{result.exitCode, decode(result.standardOutput), decode(result.standardError)};
  // Tested before the crash flag, so a run ended at its limit gets the text about waiting for
  // input even if it is flagged as crashed as well. With the default 25,000 ms and a first
  // argument of `funnel` it begins "funnel timed out after 25s".
  if (result.timedOut) {
    const QString seconds = QString::number(
        std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    throw failure((first + QStringLiteral(" timed out after ") + seconds +
                   QStringLiteral("s — it is waiting for input the app cannot give.\n\n") +
                   output.standardOutput + output.standardError)
                      .trimmed());
  }
  if (result.crashed) throw failure(result.errorText);
  co_return output;
}

QCoro::Task<QString> Tailscale::_startTailscaleFunnel() {
  // Only the search path and the usual location: a client elsewhere is not the one the
  // citizen set up for this.
  auto program = NodeController::which(QStringLiteral("tailscale"));
  if (!program) program = existing(tailscaleCandidates().value(0));
  if (!program) {
    throw failure(QStringLiteral("Tailscale not installed. Install from ") + _settings.webHost +
                  QStringLiteral(", then sign in."));
  }
  // Has to be taken while the object certainly exists, that is before the first wait.
  const auto alive = _lifeline.token();
  QString name;
  try {
    auto asking = magicDnsName(*program, _settings.runLimit);
    name = co_await std::move(asking);
  } catch (const std::exception&) {
    name.clear();
  }
  // Comes before the name is judged, so that an ending app is not reported as a missing sign-in.
  if (!alive) throw ended();
  // DNS names may be written with a closing dot for the root: "box.example." is returned as
  // "box.example".
  if (name.endsWith(QLatin1Char('.'))) name.chop(1);
  if (name.isEmpty()) throw failure(QString::fromUtf8(kNotSignedInText));

  QString failureText;
  QString searched;
  try {
    QStringList arguments{QStringLiteral("funnel"), QStringLiteral("--bg"), funnelTarget()};
    auto running = _runNoStdin(*program, std::move(arguments));
    const auto output = co_await std::move(running);
    // This is a NodeControlError too, so it lands in the handler below, which passes it on because
    // the token is dead.
    if (!alive) throw ended();
    if (output.exitCode == 0) {
      // Drops a link left by an earlier attempt that still needed approval.
      _controller.setFunnelEnableUrl({});
      co_return name;
    }
    // The approval link may be on either stream, so both are searched, while the error text for
    // the citizen uses standard error alone.
    searched = output.standardOutput + QLatin1Char('\n') + output.standardError;
    failureText = output.standardError.trimmed();
  } catch (const NodeControlError& e) {
    if (!alive) throw;
    // A time-out text carries what the program had printed, so a link shown just before the client
    // began to wait for approval is still found in it.
    failureText = QString::fromUtf8(e.what());
    searched = failureText;
  }
  const QString link = findVendorLink(searched);
  // Without a link there is nothing for the citizen to approve, so this is reported as a plain
  // failure.
  if (link.isEmpty()) throw failure(QString::fromUtf8(kFunnelFailedPrefix) + failureText);
  _controller.setFunnelEnableUrl(link);
  // Throws although a link was found: Funnel is not on yet, and the citizen has to approve it and
  // switch the node on again.
  throw failure(QString::fromUtf8(kFunnelApprovalText));
}

// Starts the client's `up` command, publishes the sign-in link it prints, and learns of success by
// polling the status, not from that process's exit. The child is a local, so leaving by return or
// by exception destroys the handle.
QCoro::Task<void> Tailscale::tailscaleUp() {
  const auto program = _tailscaleBin();
  if (!program) throw failure(QString::fromUtf8(kNotInstalledYetText));
  const auto alive = _lifeline.token();
  auto checking = isTailscaleLoggedIn();
  const bool signedIn = co_await std::move(checking);
  if (!alive) throw ended();
  if (signedIn) co_return;

  // A link from an earlier attempt must not be offered while the new process has not printed its
  // own.
  _controller.setTailscaleSignInUrl({});
  std::unique_ptr<platform::ChildProcess> process;
  try {
    // Started and not run to its end, because the link has to be read from the output while the
    // process still waits for the browser.
    process = platform::processRunner()->start(
        platform::ProcessRequest(*program, {QStringLiteral("up")}, std::nullopt,
                                 _settings.runLimit));
  } catch (const std::exception& e) {
    throw failure(QString::fromUtf8(e.what()));
  }
  // One decoder per stream: a character split across two chunks is still one character.
  auto decoders = std::make_shared<std::pair<QStringDecoder, QStringDecoder>>(
      QStringDecoder(QStringDecoder::Utf8), QStringDecoder(QStringDecoder::Utf8));
  // The guard ties the callback to this object's life, since it uses `this` and could otherwise be
  // called after the object is gone.
  QObject::connect(process.get(), &platform::ChildProcess::output, &_controller,
                   _lifeline.guard([this, decoders](const QByteArray& bytes, bool standardError) {
                     const QString chunk =
                         standardError ? decoders->second(bytes) : decoders->first(bytes);
                     const QString link = findVendorLink(chunk);
                     if (!link.isEmpty()) _controller.setTailscaleSignInUrl(link);
                   }));

  QDeadlineTimer deadline(_settings.signInLimit);
  while (true) {
    // Checked once a round, before the pause: with 240,000 ms and a pause of 3,000 ms there are at
    // most about 80 polls, fewer as each status call takes time too. The published link is left in
    // place on a time-out, because the text thrown tells the citizen to open it.
    if (deadline.hasExpired()) {
      process->kill();
      throw failure(QString::fromUtf8(kSignInTimeoutText));
    }
    co_await QCoro::sleepFor(_settings.signInPoll);
    // Needed before the next status call as well as after it, because isTailscaleLoggedIn reads
    // the settings of this object.
    if (!alive) throw ended();
    auto polling = isTailscaleLoggedIn();
    const bool done = co_await std::move(polling);
    if (!alive) throw ended();
    if (done) break;
  }
  _controller.setTailscaleSignInUrl({});
  // The status already shows the sign-in, so the helper process has nothing left to do.
  process->kill();
}

// Tries the cheapest way first: nothing when the client is found, then winget, then the vendor's
// package, downloaded, checked for its publisher and run through msiexec. Whether the program can
// be found afterwards counts for more than what an installer's exit code says.
QCoro::Task<void> Tailscale::installTailscale() {
  if (_tailscaleBin()) co_return;
  const auto alive = _lifeline.token();
  auto& controller = _controller;
  // A copy, so that setSettings called during a wait cannot change the addresses, limits or
  // signature check halfway through this installation.
  const Settings config = _settings;
  // Not a Windows installer on a system whose packages bring the client.
  if (!config.installInstructions.isEmpty()) throw failure(config.installInstructions);

  if (const auto winget = NodeController::which(QStringLiteral("winget"))) {
    controller.setStatusLine(QStringLiteral("Installing Tailscale via winget…"));
    platform::ProcessRequest request(
        *winget,
        {QStringLiteral("install"), QStringLiteral("--id"), QStringLiteral("Tailscale.Tailscale"),
         QStringLiteral("-e"), QStringLiteral("--silent"),
         QStringLiteral("--accept-source-agreements"),
         QStringLiteral("--accept-package-agreements")},
        std::nullopt, config.wingetLimit);
    auto running = platform::processRunner()->run(std::move(request));
    const auto result = co_await std::move(running);
    if (!alive) throw ended();
    // Looks for the program before judging the result: a winget run with an error code still
    // counts as success if the client is there now.
    if (_tailscaleBin()) {
      controller.setStatusLine(QStringLiteral("Tailscale installed."));
      co_return;
    }
    // Neither branch throws. A failed winget run is logged, and the flow goes on to the package
    // download.
    if (!result.started || result.timedOut || result.crashed) {
      platform::diag(QString::fromLatin1(kTag), QStringLiteral("winget install failed: ") +
                                                    result.errorText +
                                                    QStringLiteral(" — falling back to MSI"));
    } else if (result.exitCode != 0) {
      platform::diag(QString::fromLatin1(kTag),
                     QStringLiteral("winget tailscale rc=") + QString::number(result.exitCode) +
                         QStringLiteral(": ") + decode(result.standardError).trimmed());
    }
  }

  controller.setStatusLine(QStringLiteral("Downloading the official Tailscale installer…"));
  const QString folder =
      config.downloadFolder.isEmpty() ? QDir::tempPath() : config.downloadFolder;
  const QString file = QDir(folder).filePath(QString::fromLatin1(kInstallerName));
  // The installer is removed whatever happens: a half-written or refused file is never left.
  struct Cleanup {
    QString path;
    // Holds its own copy of the path, so it works even when the coroutine ends because the
    // Tailscale object is gone.
    ~Cleanup() { QFile::remove(path); }
  } cleanup{file};

  const QUrl address(config.packageServer + QString::fromLatin1(kInstallerPath));
  platform::HttpGetLimits limits{kDownloadConnect, kDownloadResponse, kInstallerMaxBytes};
  auto fetching = platform::httpGet(address, limits);
  platform::HttpGetResult download;
  try {
    download = co_await std::move(fetching);
  } catch (const std::exception& e) {
    throw failure(QString::fromUtf8(e.what()));
  }
  if (!alive) throw ended();
  if (download.status != 200) {
    throw failure(QStringLiteral("Download failed (HTTP ") + QString::number(download.status) +
                  QStringLiteral("). Install Tailscale from ") + config.webHost +
                  QStringLiteral(" manually."));
  }
  {
    // The inner block closes the file, and so writes out its buffer, before the signature check
    // and msiexec open it.
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        out.write(download.body) != download.body.size()) {
      throw failure(QStringLiteral("Could not save the Tailscale installer: ") + out.errorString());
    }
  }
  // Frees the installer's bytes, possibly hundreds of megabytes, before the long wait for the
  // installation.
  download.body.clear();
  // Has to come before msiexec is started: this is the step that ties the downloaded file to the
  // expected publisher. A returned text is the reason for refusing, and no value means accepted.
  if (const auto refused = config.signatures->refusal(file, QString::fromLatin1(kPublisher))) {
    throw failure(*refused);
  }

  controller.setStatusLine(QStringLiteral("Running the installer (approve the Windows prompt)…"));
  const auto msiexec = NodeController::which(QStringLiteral("msiexec"));
  if (!msiexec) throw failure(QStringLiteral("The Windows installer (msiexec) was not found."));
  // msiexec takes a leading slash as an option, hence the native separators in the path. /qb shows
  // only a basic progress window and /norestart keeps Windows from rebooting by itself.
  platform::ProcessRequest request(
      *msiexec,
      {QStringLiteral("/i"), QDir::toNativeSeparators(file), QStringLiteral("/qb"),
       QStringLiteral("/norestart")},
      std::nullopt, config.installerLimit);
  auto installing = platform::processRunner()->run(std::move(request));
  const auto result = co_await std::move(installing);
  if (!alive) throw ended();
  // With the default 600,000 ms the text says 10 minutes.
  if (result.timedOut) {
    throw failure(QStringLiteral("The Tailscale installer did not finish within %1 minutes.")
                      .arg(std::chrono::duration_cast<std::chrono::minutes>(config.installerLimit)
                               .count()));
  }
  if (!result.started || result.crashed) throw failure(result.errorText);
  // An error code is ignored when the program is present, since Windows Installer also uses
  // non-zero codes for success, such as 3010 when a restart is still needed.
  if (!_tailscaleBin() && result.exitCode != 0) {
    throw failure(QStringLiteral("Installer exited ") + QString::number(result.exitCode) +
                  QStringLiteral(". If a prompt was declined, re-run \"Install Tailscale\"."));
  }
  controller.setStatusLine(QStringLiteral("Tailscale installed."));
  // Exit code 0 alone is not enough; the program must also be found, or the citizen is told to try
  // again.
  if (!_tailscaleBin()) {
    throw failure(QStringLiteral("Tailscale install did not complete. Try again, or install "
                                 "from ") +
                  config.webHost + QStringLiteral("."));
  }
}

NodeController::TailscaleHooks Tailscale::hooks() {
  // The hooks hold a bare `this`, so the controller must not call them after this object is
  // destroyed. The last one yields an empty string when no install location is configured.
  return {[this] { return isTailscaleLoggedIn(); }, [this] { return _startTailscaleFunnel(); },
          [this] { return _settings.installPaths.value(0); }};
}

}  // namespace mox::sdk
