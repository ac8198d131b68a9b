// Candidate nodes, their records and certificates, and the connection race.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QSslCertificate>
#include <QUrl>

#include <algorithm>
#include <random>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotimer.h>

#include "common/crypto/crypto.h"
#include "discovery/relay_lists.h"
#include "platform/background.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/qt_text.h"
#include "relay/certificate_pins.h"
#include "relay/relay_connector.h"
#include "relay/relay_connector_state.h"

namespace mox::sdk {

using namespace relay_detail;
using platform::diagLine;
using platform::Preferences;

namespace {

// The peer-mesh port: a cached pool URL may name it, but citizens are served on the TLS port.
constexpr int kPeerMeshPort = 7771;
// Used where a URL names no port, and in place of the peer-mesh port in cached pool URLs.
constexpr int kDefaultPort = 443;

using platform::jsonText;

// Milliseconds since the first call in this process, so a single value means nothing and only
// differences between two calls do. Unlike nowMs() it carries no offset learned from the node,
// which keeps race latencies free of clock corrections.
qint64 steadyMs() {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return clock.elapsed();
}

// The pin rules of one attempt: the shipped pins, then the certificate learned on first use.
bool certificateAllowed(const QString& host, int port, const QSslCertificate& certificate,
                        QString* why) {
  // Decides only, and stores nothing: a host with neither a shipped nor a learned pin is accepted
  // here, and its certificate becomes binding once storeCertificatePin has been called for that
  // address.
  const auto& s = state();
  const QString fingerprint = RelayConnector::fingerprintOf(certificate);
  if (s.trustedFingerprints.contains(fingerprint)) return true;
  // A host the shipped list pins never reaches the first-use rule below, so a learned pin cannot
  // widen what the list allows. The match is by host alone and covers every port, while learned
  // pins count per host and port.
  if (s.pinnedHosts.contains(host)) {
    *why = QString::fromUtf8("certificate %1 is not among the pinned fingerprints of %2")
               .arg(fingerprint, host);
    diagLine(QString::fromUtf8("[CERT-PIN] Refused ") + host + QString::fromUtf8(": ") + *why);
    return false;
  }
  const QString learned = certificatePinFor(host, port);
  if (!learned.isEmpty() && learned != fingerprint) {
    *why = QString::fromUtf8("certificate changed (pinned %1, presented %2)")
               .arg(learned, fingerprint);
    diagLine(QString::fromUtf8("[CERT-PIN] Certificate of %1:%2 changed since it was first trusted "
                               "(pinned %3, presented %4) — refused. Remove the pinned node to "
                               "trust the new certificate.")
                 .arg(host)
                 .arg(port)
                 .arg(learned, fingerprint));
    return false;
  }
  return true;
}

// Shared by raceRelays and its attempts through a shared_ptr. An attempt ends the race either by
// storing a winner or by being the failure that brings `failed` up to `total`. As a Q_OBJECT
// declared in a .cpp it needs the .moc include at the end of this file.
struct RaceState : QObject {
  Q_OBJECT
 public:
  std::optional<RaceWinner> winner;
  bool done = false;
  std::size_t failed = 0;
  std::size_t total = 0;
  void finish() {
    // Makes finish() safe to repeat: `finished` is emitted at most once, and not at all when
    // raceRelays has already set `done` after its time limit.
    if (done) return;
    done = true;
    Q_EMIT finished();
  }
 Q_SIGNALS:
  void finished();
};

// Runs detached, so it takes its arguments by value: the race and the entry must stay alive across
// the suspensions, even after raceRelays has returned.
QCoro::Task<void> runAttempt(std::shared_ptr<RaceState> race, RelayEntry entry,
                             std::chrono::milliseconds delay) {
  if (delay.count() > 0) co_await QCoro::sleepFor(delay);
  // Checked again after the stagger, because an earlier candidate may have won meanwhile; then no
  // socket is opened at all.
  if (race->done) co_return;
  if (state().closing) {
    // An attempt given up during closing still counts as failed. With three candidates the third
    // failure makes 3 >= 3 and ends the race; without the count raceRelays would wait for its full
    // time limit.
    if (++race->failed >= race->total) race->finish();
    co_return;
  }
  auto winner = co_await RelayConnector::tryConnectRace(entry, steadyMs());
  if (winner) {
    // Latency is kept for late finishers too, since it is a valid measurement even when the race
    // is lost. Entries without an id, such as those from the cached pool, leave no record.
    if (!winner->relayId.isEmpty()) state().relayPingTimes[winner->relayId] = winner->latencyMs;
    if (race->done) {
      winner->close();
    } else {
      // The winner must be stored before finish(), because the signal wakes raceRelays, which then
      // reads race->winner.
      race->winner = std::move(winner);
      race->finish();
    }
  } else if (++race->failed >= race->total) {
    race->finish();
  }
}

}  // namespace

// ---- asset, pins and canonical ids

namespace relay_detail {

// `error` is written only when the file cannot be opened or is not a JSON object. A missing or
// non-array "relays" gives an empty array with `error` untouched, so callers start with an empty
// string and treat that case as a list without entries.
Json readPoolAsset(QString* error) {
  QFile file(RelayConnector::poolAssetPath());
  if (!file.open(QIODevice::ReadOnly)) {
    if (error) *error = file.errorString();
    return Json::array();
  }
  auto parsed = json::parse(file.readAll().toStdString());
  if (!parsed || !parsed->is_object()) {
    if (error) *error = QString::fromUtf8("not a JSON object");
    return Json::array();
  }
  auto relays = parsed->find("relays");
  if (relays == parsed->end() || !relays->is_array()) return Json::array();
  return *relays;
}

// All learned pins sit in one preference as a JSON object keyed "host:port", so the same host on
// 443 and on 8443 has two separate pins. certificateAllowed reads an empty result as nothing
// learned yet.
QString certificatePinFor(const QString& host, int port) {
  auto pins = json::parse(toStd(Preferences::getString(kCertificatePinsPreference)));
  if (!pins || !pins->is_object()) return {};
  return jsonText(*pins, toStd(QString::fromUtf8("%1:%2").arg(host).arg(port)).c_str());
}

// Reads the whole map, changes one key and writes it all back. An existing pin for the address is
// replaced, and stored text that is not a JSON object gives way to a new map holding just this
// pin.
void storeCertificatePin(const QString& host, int port, const QString& fingerprint) {
  auto pins = json::parse(toStd(Preferences::getString(kCertificatePinsPreference)));
  Json map = pins && pins->is_object() ? *pins : Json::object();
  map[toStd(QString::fromUtf8("%1:%2").arg(host).arg(port))] = toStd(fingerprint);
  Preferences::setString(kCertificatePinsPreference, toQ(json::compact(map)));
}

}  // namespace relay_detail

QString RelayConnector::poolAssetPath() {
  // A path set by tests wins over both shipped places. The last fallback is returned without
  // checking that it exists, so a missing file shows only when a caller opens it.
  const auto& path = state().poolAssetPath;
  if (!path.isEmpty()) return path;
  // Compiled in as a resource when the app bundles it; else installed beside the executable.
  const QString resource = QString::fromUtf8(":/assets/relay_pool.json");
  if (QFile::exists(resource)) return resource;
  return QCoreApplication::applicationDirPath() + QString::fromUtf8("/assets/relay_pool.json");
}

void RelayConnector::_setPoolAssetPath(const QString& path) {
  state().poolAssetPath = path;
}

QString certificatePin(const QString& host, int port) {
  return certificatePinFor(host, port);
}

// Only the learned pin goes. A host pinned by the shipped list is still held to that list, because
// certificateAllowed consults it first.
void RelayConnector::forgetCertificatePin(const QString& host, int port) {
  auto pins = json::parse(toStd(Preferences::getString(kCertificatePinsPreference)));
  if (!pins || !pins->is_object()) return;
  pins->erase(toStd(QString::fromUtf8("%1:%2").arg(host).arg(port)));
  Preferences::setString(kCertificatePinsPreference, toQ(json::compact(*pins)));
}

QString RelayConnector::fingerprintOf(const QSslCertificate& certificate) {
  // The hash covers the complete DER encoding, so a renewed certificate gets a new fingerprint
  // even if it keeps the same key.
  const QByteArray der = certificate.toDer();
  const auto* data = reinterpret_cast<const std::uint8_t*>(der.constData());
  return toQ(crypto::sha256Hex(crypto::ByteView(data, static_cast<std::size_t>(der.size()))));
}

void RelayConnector::loadTrustedFingerprints() {
  auto& s = state();
  // The flag is set only after the list was read, so a missing or unreadable file is tried again
  // on the next call. After a success the list is not read again, even if the asset path changes.
  if (s.trustedFingerprintsLoaded) return;
  QString error;
  QFile probe(poolAssetPath());
  if (!probe.exists()) {
    diagLine(QString::fromUtf8("[CERT-PIN] Failed to load pinned fingerprints: no pool list at ") +
             poolAssetPath());
    return;
  }
  const Json relays = readPoolAsset(&error);
  if (!error.isEmpty()) {
    diagLine(QString::fromUtf8("[CERT-PIN] Failed to load pinned fingerprints: ") + error);
    return;
  }
  int count = 0;
  for (const auto& relay : relays) {
    if (!relay.is_object()) continue;
    // Lower-cased because the look-up in certificateAllowed is an exact text match against the
    // result of fingerprintOf.
    const QString pin = jsonText(relay, "cert_sha256").toLower();
    // An entry without a text pin must not reach pinnedHosts: its host would then be held to the
    // fingerprints although the list gives none for it.
    if (!relay.contains("cert_sha256") || !relay["cert_sha256"].is_string()) continue;
    s.trustedFingerprints.insert(pin);
    const QUrl url(jsonText(relay, "endpoint"));
    if (url.isValid() && !url.host().isEmpty()) s.pinnedHosts.insert(url.host());
    ++count;
  }
  s.trustedFingerprintsLoaded = true;
  diagLine(QString::fromUtf8("[CERT-PIN] Loaded %1 trusted fingerprints").arg(count));
}

void RelayConnector::initCanonicalRelayIds() {
  auto& map = state().canonicalRelayIdByIp;
  // An empty map means not loaded yet, so a read that yielded nothing is repeated on the next
  // call.
  if (!map.empty()) return;
  for (const auto& relay : readPoolAsset()) {
    if (!relay.is_object()) continue;
    const QString endpoint = jsonText(relay, "endpoint");
    const QString relayId = jsonText(relay, "relay_id");
    if (endpoint.isEmpty() || relayId.isEmpty()) continue;
    const QUrl url(endpoint);
    // Keys are hosts as QUrl returns them, without the port; look-ups must use the same form. If
    // two entries share a host, the later one wins.
    if (url.isValid() && !url.host().isEmpty()) map[url.host()] = relayId;
  }
}

QString RelayConnector::canonicalRelayIdForIp(const QString& host) {
  const auto& map = state().canonicalRelayIdByIp;
  auto it = map.find(host);
  return it == map.end() ? QString() : it->second;
}

void RelayConnector::loadRelayList() {
  // When nothing is stored, the list already in memory stays as it is.
  if (auto stored = RelayLists::readRelayList()) state().knownRelays = std::move(*stored);
}

const std::vector<RelayEntry>& RelayConnector::knownRelays() {
  return state().knownRelays;
}

const std::map<QString, qint64>& RelayConnector::relayPingTimes() {
  return state().relayPingTimes;
}

// Builds the list in order of preference: the own node, then either the cached pool or the shipped
// one, never both. Duplicates are not removed, so an own node that is also in the pool appears
// twice.
QCoro::Task<std::vector<RelayEntry>> RelayConnector::loadRelayEntries() {
  std::vector<RelayEntry> entries;
  // The citizen's own node comes first.
  try {
    const QString custom = Preferences::getString(QString::fromUtf8("custom_node")).trimmed();
    if (!custom.isEmpty()) {
      // The scheme has to be added before parsing: QUrl would read "myhost:9000" as scheme
      // "myhost" with path "9000" and find no host.
      const QUrl url(custom.contains(QString::fromUtf8("://"))
                         ? custom
                         : QString::fromUtf8("wss://") + custom);
      if (url.isValid() && !url.host().isEmpty()) {
        RelayEntry entry;
        entry.relayId = url.host();
        entry.ip = url.host();
        int port = url.port(-1);
        if (port <= 0) {
          const QString scheme = url.scheme().toLower();
          port =
              scheme == QString::fromUtf8("ws") || scheme == QString::fromUtf8("http") ? 80 : 443;
        }
        entry.port = port;
        entry.name = QString::fromUtf8("My node (%1)").arg(url.host());
        entry.addedAt = nowMs();
        entries.push_back(entry);
        diagLine(
            QString::fromUtf8("[DISCOVERY] Custom node prepended: %1:%2").arg(entry.ip).arg(port));
      }
    }
  } catch (const std::exception& error) {
    diagLine(QString::fromUtf8("[DISCOVERY] custom_node read error: ") +
             QString::fromUtf8(error.what()));
  }

  // The pool the last sync cached; when it yields anything the shipped list is not read.
  try {
    const QStringList cache = Preferences::getStringList(QString::fromUtf8("relay_pool_cache"));
    const qint64 now = nowMs();
    int count = 0;
    for (const QString& text : cache) {
      const QUrl url(text);
      if (!url.isValid() || url.host().isEmpty()) continue;
      RelayEntry entry;
      // A cached URL carries no id. The host stands in for it in the race's log lines, and
      // resolveCurrentRelayId can find the id later from the host.
      entry.relayId = QString();
      entry.ip = url.host();
      const int port = url.port(-1);
      // A URL with port 7771 or with none gives 443; one with 8443 keeps 8443.
      entry.port = port <= 0 || port == kPeerMeshPort ? kDefaultPort : port;
      entry.name = url.host();
      entry.addedAt = now;
      entries.push_back(entry);
      ++count;
    }
    // `count` leaves out the own node, so an own node with an empty cache still goes on to the
    // shipped list.
    if (count > 0) {
      diagLine(QString::fromUtf8("[DISCOVERY] Cached pool: %1 relay(s)").arg(count));
      co_return entries;
    }
  } catch (const std::exception& error) {
    diagLine(QString::fromUtf8("[DISCOVERY] Cache read error: ") + QString::fromUtf8(error.what()));
  }

  // The pool list shipped with the app.
  QString error;
  const Json relays = readPoolAsset(&error);
  if (!error.isEmpty()) {
    diagLine(QString::fromUtf8("[DISCOVERY] Bundle read error: ") + error);
    // Not necessarily empty: the own node, if set, is still returned.
    co_return entries;
  }
  int count = 0;
  for (const auto& relay : relays) {
    if (!relay.is_object()) continue;
    const QString endpoint = jsonText(relay, "endpoint");
    if (endpoint.isEmpty()) continue;
    const QUrl url(endpoint);
    if (!url.isValid() || url.host().isEmpty()) continue;
    RelayEntry entry;
    const QString relayId = jsonText(relay, "relay_id");
    entry.relayId = relayId.isEmpty() ? url.host() : relayId;
    entry.ip = url.host();
    const int port = url.port(-1);
    entry.port = port <= 0 ? kDefaultPort : port;
    entry.name = relayId.isEmpty() ? url.host() : relayId;
    entry.nickname = jsonText(relay, "nickname");
    entry.addedAt = nowMs();
    entries.push_back(entry);
    ++count;
  }
  diagLine(QString::fromUtf8("[DISCOVERY] Bundled pool: %1 relay(s)").arg(count));
  co_return entries;
}

// A Fisher-Yates shuffle seeded from the citizen id, so the same id and the same input order give
// the same result on each call. Every position takes part, including the first; an entry that must
// stay in front has to be kept out of `candidates`.
std::vector<RelayEntry> RelayConnector::affinityOrder(const std::vector<RelayEntry>& candidates,
                                                      QString* seedHex) {
  const QString citizenId = Preferences::getString(QString::fromUtf8("quendal_id"));
  const QString hex = toQ(crypto::sha256Hex(std::string_view(toStd(citizenId)))).left(8);
  if (seedHex) *seedHex = hex;
  // Eight hex digits are exactly 32 bits, at most ffffffff, so the cast loses nothing.
  const auto seed = static_cast<std::uint32_t>(hex.toULong(nullptr, 16));
  std::mt19937 generator(seed);
  std::vector<RelayEntry> order = candidates;
  for (std::size_t n = order.size(); n >= 2; --n) {
    // Taking the raw generator output modulo n keeps the order the same on every platform: the
    // standard fixes the output of mt19937 but not that of std::shuffle. With four entries n runs
    // 4, 3, 2; a first draw of 10 gives p = 2 and swaps the third entry with the last.
    const std::size_t p = generator() % n;
    std::swap(order[p], order[n - 1]);
  }
  return order;
}

QCoro::Task<std::optional<RaceWinner>> RelayConnector::tryConnectRace(RelayEntry entry,
                                                                      qint64 launchSteadyMs) {
  const QString id = entry.relayId.isEmpty() ? entry.ip : entry.relayId;
  const QString host = entry.ip;
  const int port = entry.port;
  // Host and port are captured by copy, so the check the socket holds does not depend on this
  // coroutine's frame.
  auto socket = RelaySocket::create([host, port](const QSslCertificate& certificate, QString* why) {
    return certificateAllowed(host, port, certificate, why);
  });
  auto& attempts = state().attempts;
  // The list holds weak references: it lets the connection's state reach sockets that are still
  // opening without keeping them alive. Expired ones are dropped here so that the list does not
  // grow with each race, and the new socket is added before open() suspends.
  std::erase_if(attempts, [](const auto& attempt) { return attempt.expired(); });
  attempts.push_back(socket);
  const bool opened = co_await socket->open(QUrl(entry.wsUrl()), timings().attemptOpen);
  if (!opened) {
    diagLine(QString::fromUtf8("[RACE] ") + id + QString::fromUtf8(" failed: ") +
             socket->errorString());
    co_return std::nullopt;
  }
  RaceWinner winner;
  winner.relayId = entry.relayId;
  winner.url = entry.wsUrl();
  winner.socket = socket;
  // Measured from the launch, after the stagger: an attempt launched at 500 and open at 620 counts
  // 120 ms, however long it was held back.
  winner.latencyMs = steadyMs() - launchSteadyMs;
  winner.targetNodeId = entry.targetNodeId;
  diagLine(QString::fromUtf8("[RACE] %1 ready in %2ms").arg(id).arg(winner.latencyMs));
  co_return winner;
}

void RaceWinner::close() const {
  if (socket) socket->close(1000);
}

QCoro::Task<std::optional<RaceWinner>> RelayConnector::raceRelays(
    std::vector<RelayEntry> candidates) {
  auto race = std::make_shared<RaceState>();
  // Must be set before the loop, because attempts compare their failures with it and the first
  // one, having no delay, can run as soon as it is started.
  race->total = candidates.size();
  QPointer<RaceState> watch(race.get());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // Staggered starts: 0, 250, 500, 750 ms, and every later candidate with the fourth.
    const auto delay = timings().raceStagger * static_cast<int>(std::min<std::size_t>(i, 3));
    platform::Background::detach(runAttempt(race, candidates[i], delay), "RACE");
  }
  // The race may already be over when the loop ends; waiting for a signal that was already emitted
  // would last until the time limit.
  if (!race->done) co_await qCoro(race.get(), &RaceState::finished, timings().raceLimit);
  race->done = true;  // later outcomes only close their sockets
  co_return race->winner;
}

// Needs currentUrl set, and the canonical ids and known relays loaded beforehand. The canonical id
// by host is preferred, then the first known relay that matches. Without a match currentRelayId
// keeps its earlier value.
void RelayConnector::resolveCurrentRelayId() {
  auto& s = state();
  if (s.currentUrl.isEmpty()) return;
  const QUrl url(s.currentUrl);
  const QString host = url.isValid() ? url.host() : QString();
  if (!host.isEmpty()) {
    const QString canonical = canonicalRelayIdForIp(host);
    if (!canonical.isEmpty()) {
      s.currentRelayId = canonical;
      diagLine(QString::fromUtf8("[POOL] Resolved active relay (canonical): %1 (%2)")
                   .arg(canonical, s.currentUrl));
      return;
    }
  }
  for (const auto& relay : s.knownRelays) {
    // The host comparison also finds a relay whose stored URL differs from the current one only in
    // port or scheme.
    if (relay.wsUrl() == s.currentUrl || (!host.isEmpty() && relay.ip == host)) {
      s.currentRelayId = relay.relayId;
      diagLine(QString::fromUtf8("[POOL] Resolved active relay: %1 (%2)")
                   .arg(relay.relayId, s.currentUrl));
      return;
    }
  }
  diagLine(QString::fromUtf8("[POOL] Could not resolve relay ID for endpoint: ") + s.currentUrl);
}

}  // namespace mox::sdk

#include "relay_connector_candidates.moc"
