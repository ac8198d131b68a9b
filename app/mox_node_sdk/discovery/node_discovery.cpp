/*
 * Keeps a pool of known nodes in memory and in the preferences, and rebuilds it over the network
 * when it is old or empty. init loads the stored pool and may start a detached refresh, which asks
 * the pointer mirrors, then the bootstrap addresses, then the DHT, and stops at the first stage
 * that yields usable nodes. Each answer passes through parseObject and readPoolDocument into
 * MoxNodeEntry values. The functions share one State, so the start-up must own a
 * NodeDiscovery::Instance before it calls them. Callers pick a node with getNextNode and report
 * the outcome through markFailure and markSuccess, which steer the next pick.
 */
#include "discovery/node_discovery.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>

#include <qcoro/qcorotimer.h>

#include "platform/http_get.h"

#include "common/crypto/crypto.h"
#include "discovery/mainline_dht.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "platform/diag.h"
#include "platform/owned_state_impl.h"
#include "platform/preferences.h"
#include "platform/qt_text.h"

namespace mox::sdk::node_discovery_detail {
// Everything that outlives a single call. Coroutines here reach it again through state() after
// each wait, so the owner has to keep it alive while a refresh is running.
struct State {
  NodeDiscovery::Settings settings = NodeDiscovery::defaultSettings();
  // Kept in the order the source gave. Sorting happens on copies, so position here still breaks
  // ties between equal fail counts.
  std::vector<MoxNodeEntry> pool;
  int backgroundRefreshes = 0;
};
}  // namespace mox::sdk::node_discovery_detail

// State is complete only in this source file, and the header declares this instantiation extern,
// so the members of Owned for it are generated here.
template class mox::platform::Owned<mox::sdk::node_discovery_detail::State>;

namespace mox::sdk {

using json::Json;
using platform::Clock;
using platform::Preferences;

namespace {

node_discovery_detail::State& state() {
  return NodeDiscovery::Instance::current();
}

void log(const QString& text) {
  platform::diagLine(QStringLiteral("[NodeDiscovery] ") + text);
}

using platform::toQ;

// Signals an answer that arrived but cannot be read. It derives from std::runtime_error so that
// the std::exception handlers of the refresh stages log it like a network error and move on.
struct FormatError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- HTTP --------------------------------------------------------------------------------

using HttpResult = platform::HttpGetResult;

QCoro::Task<HttpResult> httpGet(QUrl url, std::chrono::milliseconds connectTimeout,
                                std::chrono::milliseconds responseTimeout) {
  // The limit is 4 * 1024 * 1024 = 4,194,304 bytes, and it applies to probes as well as to full
  // pool fetches.
  return platform::httpGet(std::move(url),
                           {connectTimeout, responseTimeout, NodeDiscovery::kMaxDocumentBytes});
}

QUrl nodePoolUrl(const QString& host) {
  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(host);
  if (state().settings.nodeHttpPort != 80) url.setPort(state().settings.nodeHttpPort);
  url.setPath(QStringLiteral("/relay-pool"));
  return url;
}

// Parses a body as a JSON object; the JSON parser refuses malformed UTF-8.
Json parseObject(const QByteArray& body) {
  auto doc = json::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  if (!doc) throw FormatError("not JSON (or not UTF-8)");
  if (!doc->is_object()) throw FormatError("not a JSON object");
  return std::move(*doc);
}

// ---- reading entries ------------------------------------------------------------------------

// The value of `key` as text: nothing when absent or null, an error for another kind.
std::optional<QString> textOf(const Json& object, const char* key, bool* wrongKind) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    *wrongKind = true;
    // Absent and wrong-kind values both return nothing, so the caller has to look at the flag to
    // tell them apart. The flag is only ever raised here, which lets one flag collect the result
    // of many lookups.
    return std::nullopt;
  }
  return toQ(it->get<std::string>());
}

QString hostOf(const QString& source) {
  if (source.startsWith(QLatin1String("wss://")) || source.startsWith(QLatin1String("ws://"))) {
    QUrl url(source, QUrl::StrictMode);
    return url.isValid() ? url.host() : QString();
  }
  return source.section(QLatin1Char(':'), 0, 0).trimmed();
}

const QRegularExpression& hex64() {
  static const QRegularExpression re(QStringLiteral("^[0-9a-fA-F]{64}$"));
  return re;
}

// Lets the shape check run a pattern over a value of another kind instead of throwing: the number
// 42 becomes "42", and null becomes empty text, which cannot match the 64-digit pattern.
QString textForm(const Json& value) {
  if (value.is_string()) return toQ(value.get<std::string>());
  if (value.is_null()) return {};
  return toQ(value.dump());
}

// A document that names its signer's public key must carry a valid signature by that key
// over the compact text of its payload, and a signer id (when given) that is that key's id.
bool signatureHolds(const Json& doc) {
  const Json* keyValue = nullptr;
  // The first name with a non-null value wins, so "public_key" counts only when
  // "signer_public_key" is absent or null.
  for (const char* name : {"signer_public_key", "public_key"}) {
    if (auto* v = json::find(doc, name); v != nullptr && !v->is_null()) {
      keyValue = v;
      break;
    }
  }
  if (keyValue == nullptr) return true;  // nothing to verify against
  if (!keyValue->is_string()) return false;
  auto key = crypto::fromHex(keyValue->get<std::string>());
  auto sig = crypto::fromHex(json::getString(doc, "sig"));
  const Json* payload = json::find(doc, "payload");
  if (!key || key->size() != crypto::kEd25519PublicKeySize || !sig || payload == nullptr) {
    return false;
  }
  if (auto signer = json::optString(doc, "signer"); signer && !signer->empty()) {
    std::string id = crypto::sha256Hex(crypto::asBytes(*key));
    // The id is the SHA-256 of the raw key bytes, not of their hex text. The document's id is
    // lower-cased first, so upper-case hex still matches.
    if (QString::fromStdString(*signer).toLower() != QString::fromStdString(id)) return false;
  }
  // The payload is serialised again for the check, so whitespace in the received text does not
  // matter, but json::compact must yield exactly the bytes the signer signed. Changing its output
  // format would make valid documents fail.
  return crypto::ed25519Verify(crypto::asBytes(*key), crypto::asBytes(json::compact(*payload)),
                               crypto::asBytes(*sig));
}

void saveToCache() {
  try {
    Json list = Json::array();
    for (const auto& e : state().pool) list.push_back(e.toJson());
    Preferences::setString(QString::fromLatin1(NodeDiscovery::kPoolPreference),
                           toQ(json::compact(list)));
  } catch (const std::exception& error) {
    // A failed save costs only the stored copy. The pool in memory is already replaced and stays
    // in use.
    log(QStringLiteral("Cache save error: ") + QString::fromUtf8(error.what()));
  }
}

void loadCached() {
  const QString key = QString::fromLatin1(NodeDiscovery::kPoolPreference);
  if (!Preferences::contains(key)) return;
  auto doc = json::parse(Preferences::getString(key).toStdString());
  if (!doc || !doc->is_array()) {
    log(QStringLiteral("Cache load error: stored pool is not a JSON array"));
    return;
  }
  std::vector<MoxNodeEntry> loaded;
  for (const Json& element : *doc) {
    auto entry = element.is_object() ? MoxNodeEntry::fromJson(element) : std::nullopt;
    if (!entry) {
      log(QStringLiteral("Cache load error: unreadable entry"));
      // One unreadable entry abandons the whole load and leaves the current pool as it was. An
      // entry that reads well but has no host is merely skipped below.
      return;
    }
    if (entry->isValid()) loaded.push_back(std::move(*entry));
  }
  // Assigned only after the whole list has been read, so an early return never leaves a
  // half-loaded pool.
  state().pool = std::move(loaded);
  log(QStringLiteral("Loaded %1 cached nodes").arg(state().pool.size()));
}

std::vector<MoxNodeEntry> sortedByFailures() {
  std::vector<MoxNodeEntry> copy = state().pool;
  // The sort has to be stable: nodes with equal fail counts keep their pool order. With counts 1,
  // 0, 0 for A, B, C the result is B, C, A.
  std::stable_sort(copy.begin(), copy.end(),
                   [](const auto& a, const auto& b) { return a.failCount < b.failCount; });
  return copy;
}

// Appends the entry of `host` itself unless the list already names it.
void ensureHostListed(std::vector<MoxNodeEntry>& entries, const QString& host) {
  bool listed = std::any_of(entries.begin(), entries.end(),
                            [&](const MoxNodeEntry& e) { return e.ip == host; });
  if (!listed) entries.push_back(MoxNodeEntry::forHost(host, Clock::nowMs()));
}

// Suspends the coroutine without blocking the thread. The timer lives in the coroutine frame, so
// it lasts until it has fired.
QCoro::Task<void> sleepFor(std::chrono::milliseconds ms) {
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(ms);
  co_await timer;
}

// Judges by status alone: 200 means alive, whatever the body holds, and an exception counts as
// dead. The host is taken by value because the coroutine may outlive the caller's string.
QCoro::Task<bool> probeAlive(QString host) {
  try {
    HttpResult r = co_await httpGet(nodePoolUrl(host), NodeDiscovery::kProbeConnectTimeout,
                                    NodeDiscovery::kProbeResponseTimeout);
    co_return r.status == 200;
  } catch (...) {
    co_return false;
  }
}

QCoro::Task<std::optional<std::vector<MoxNodeEntry>>> probeDhtCandidate(QString host) {
  try {
    HttpResult r = co_await httpGet(nodePoolUrl(host), NodeDiscovery::kFetchConnectTimeout,
                                    NodeDiscovery::kFetchResponseTimeout);
    if (r.status != 200) co_return std::nullopt;
    Json doc = parseObject(r.body);
    // The shape check comes before the entries are read, because any web server on a DHT
    // candidate's address could answer with status 200 and some JSON.
    if (!NodeDiscovery::looksLikeMoxNodeResponse(doc)) co_return std::nullopt;
    auto entries = NodeDiscovery::readPoolDocument(doc);
    if (!entries) co_return std::nullopt;
    // A node that knows no others may send an empty list. Adding the host itself turns that answer
    // into a pool of one, so the caller does not take it for a failure.
    ensureHostListed(*entries, host);
    co_return entries;
  } catch (...) {
    co_return std::nullopt;
  }
}

// Tries the host up to three times with a 500 ms pause before the second and third attempt, so a
// host that never answers adds one second of pauses to its request times.
QCoro::Task<std::optional<std::vector<MoxNodeEntry>>> fetchPoolFromDhtCandidate(QString host) {
  for (int attempt = 1; attempt <= NodeDiscovery::kDhtProbeAttempts; ++attempt) {
    if (attempt > 1) co_await sleepFor(NodeDiscovery::kDhtProbePause);
    auto entries = co_await probeDhtCandidate(host);
    if (entries && !entries->empty()) co_return entries;
  }
  co_return std::nullopt;
}

QCoro::Task<std::vector<MoxNodeEntry>> fetchPoolFrom(QString address) {
  auto entries = co_await NodeDiscovery::fetchPoolFromUrl(QStringLiteral("http://") + address +
                                                           QStringLiteral("/relay-pool"));
  ensureHostListed(entries, address);
  co_return entries;
}

}  // namespace

// ---- MoxNodeEntry ---------------------------------------------------------------------------

QString MoxNodeEntry::wsUrl() const {
  // For entries built by fromJson or forHost the address already carries port 443. The ip and port
  // fields are used only when the address is empty.
  if (!address.isEmpty()) return address;
  return QStringLiteral("wss://%1:%2").arg(ip).arg(port);
}

Json MoxNodeEntry::toJson() const {
  Json j = Json::object();
  j["node_id"] = nodeId.toStdString();
  j["address"] = address.toStdString();
  j["ip"] = ip.toStdString();
  j["port"] = port;
  j["nickname"] = nickname.toStdString();
  j["added_at"] = addedAt;
  return j;
}

// Understands several spellings of the same fields, since stored entries, mirrors and node feeds
// name them differently. What toJson writes under "address" and "node_id" is read back here.
std::optional<MoxNodeEntry> MoxNodeEntry::fromJson(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  bool wrongKind = false;
  auto firstText = [&](std::initializer_list<const char*> keys) -> std::optional<QString> {
    std::optional<QString> found;
    for (const char* key : keys) {
      // Looks at each key even after a value was found, so a wrong kind under a later key still
      // raises wrongKind and rejects the entry.
      auto value = textOf(object, key, &wrongKind);
      if (!found && value) found = value;
    }
    return found;
  };
  QString source = firstText({"endpoint", "address", "url"}).value_or(QString());
  auto id = firstText({"relay_id", "node_id", "id"});
  auto nickname = firstText({"nickname", "name"});
  std::optional<qint64> addedAt;
  if (auto it = object.find("added_at"); it != object.end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    // A timestamp written as 1.5e12 parses as floating point and is converted to 1500000000000.
    // Text is refused above instead of being converted.
    addedAt = it->is_number_float() ? static_cast<qint64>(it->get<double>()) : it->get<qint64>();
  }
  if (wrongKind) return std::nullopt;

  MoxNodeEntry e;
  e.ip = hostOf(source);
  e.address = e.ip.isEmpty() ? QString() : QStringLiteral("wss://") + e.ip + QStringLiteral(":443");
  e.nodeId = id.value_or(e.ip);
  e.nickname = nickname.value_or(QString());
  e.addedAt = addedAt.value_or(Clock::nowMs());
  return e;
}

MoxNodeEntry MoxNodeEntry::forHost(const QString& host, qint64 addedAt) {
  MoxNodeEntry e;
  e.nodeId = host;
  e.address = QStringLiteral("wss://") + host + QStringLiteral(":443");
  e.ip = host;
  e.addedAt = addedAt;
  return e;
}

// ---- NodeDiscovery --------------------------------------------------------------------------

NodeDiscovery::Settings NodeDiscovery::defaultSettings() {
  Settings s;
  // The makers' pointer mirrors, first the copy in the release repository, then the pointer
  // endpoint. Release builds set the real hosts here.
  s.pointerMirrors = {QStringLiteral("https://releases.mox.network/relay_pool.json"),
                      QStringLiteral("https://pointer.mox.network/relay-pool.json")};
  return s;
}

NodeDiscovery::Settings NodeDiscovery::settings() {
  return state().settings;
}
void NodeDiscovery::setSettings(Settings settings) {
  state().settings = std::move(settings);
}
int NodeDiscovery::backgroundRefreshesStarted() {
  return state().backgroundRefreshes;
}

QCoro::Task<int> NodeDiscovery::init() {
  loadCached();
  try {
    qint64 last = Preferences::getInt(QString::fromLatin1(kLastFetchPreference), 0);
    // With no recorded fetch the default of 0 makes the age huge, so a first start refreshes.
    // After that a pool is left alone for 3,600,000 ms, one hour, unless it is empty.
    if (Clock::nowMs() - last > kRefreshAgeMs || state().pool.empty()) {
      ++state().backgroundRefreshes;
      platform::Background::detach(refresh(), "DISCOVERY");  // init does not wait for it
    }
  } catch (...) {
  }
  // Reports the pool as it stands now, in practice the cached one. A caller that needs the
  // refreshed nodes has to await refresh itself.
  co_return static_cast<int>(state().pool.size());
}

QCoro::Task<std::vector<MoxNodeEntry>> NodeDiscovery::refresh() {
  std::vector<MoxNodeEntry> fresh;
  try {
    fresh = co_await _fetchFromBootstrap();
  } catch (const std::exception& error) {
    log(QStringLiteral("Refresh failed: ") + QString::fromUtf8(error.what()));
  }
  // An empty result changes nothing: the old pool, its stored copy and the last fetch time all
  // stay. As the time is not moved forward, the next init still sees a stale pool and tries again.
  if (!fresh.empty()) {
    // New entries start with a fail count of 0, so a successful refresh also forgets earlier
    // failures.
    state().pool = std::move(fresh);
    saveToCache();
    Preferences::setInt(QString::fromLatin1(kLastFetchPreference), Clock::nowMs());
    log(QStringLiteral("Pool refreshed: %1 nodes").arg(state().pool.size()));
  }
  // A copy on purpose: QCoro 0.8 moves from an lvalue given to co_return.
  co_return std::vector<MoxNodeEntry>(state().pool);
}

std::vector<MoxNodeEntry> NodeDiscovery::all() {
  return sortedByFailures();
}

// Expects the entry's address text. A URL that matches no entry is ignored, for example when a
// refresh has replaced the pool in the meantime.
void NodeDiscovery::markFailure(const QString& url) {
  for (auto& e : state().pool) {
    if (e.address == url) {
      ++e.failCount;
      return;
    }
  }
}

void NodeDiscovery::markSuccess(const QString& url) {
  for (auto& e : state().pool) {
    if (e.address == url) {
      // One success clears the whole count, so a node with five failures ranks with the untried
      // ones again.
      e.failCount = 0;
      return;
    }
  }
}

std::optional<MoxNodeEntry> NodeDiscovery::getNextNode(const QString& avoid) {
  auto sorted = sortedByFailures();
  for (const auto& e : sorted) {
    if (!e.ip.isEmpty() && !e.address.isEmpty() && e.address != avoid) return e;
  }
  if (sorted.empty()) return std::nullopt;
  // Reached when no other usable node exists. The avoided node may then come back, so a pool of
  // one keeps offering its only node, and nothing is returned only for an empty pool.
  return sorted.front();
}

bool NodeDiscovery::looksLikeMoxNodeResponse(const Json& doc) {
  const Json* payload = json::find(doc, "payload");
  if (payload == nullptr || !payload->is_object()) return false;
  const Json* sig = json::find(doc, "sig");
  if (sig == nullptr || sig->is_null()) return false;
  const Json* nodes = json::find(*payload, "nodes");
  if (nodes == nullptr || !nodes->is_array()) return false;
  if (!nodes->empty()) {
    // One node id of 64 hex digits is enough. Entries with other ids do not spoil the answer.
    return std::any_of(nodes->begin(), nodes->end(), [](const Json& n) {
      const Json* id = n.is_object() ? json::find(n, "node_id") : nullptr;
      return id != nullptr && hex64().match(textForm(*id)).hasMatch();
    });
  }
  const Json* signer = json::find(doc, "signer");
  QString signerText = signer == nullptr ? QString() : textForm(*signer);
  QString sigText = textForm(*sig);
  static const QRegularExpression hexOnly(QStringLiteral("^[0-9a-fA-F]+$"));
  // An empty node list has no ids to judge by, so the signer must be 64 hex digits and the
  // signature at least 64. This checks the form only; signatureHolds does the cryptographic check.
  return hex64().match(signerText).hasMatch() && sigText.size() >= 64 &&
         hexOnly.match(sigText).hasMatch();
}

std::optional<std::vector<MoxNodeEntry>> NodeDiscovery::readPoolDocument(const Json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const Json* payload = json::find(doc, "payload");
  if (payload != nullptr && !payload->is_object()) return std::nullopt;
  const Json* list = nullptr;
  // The list is looked for at the top level first, then inside the payload, and the first place
  // that has one decides. Lists are not merged.
  if (auto* v = json::find(doc, "relays")) {
    list = v;
  } else if (auto* n = json::find(doc, "nodes")) {
    list = n;
  } else if (payload != nullptr) {
    list = json::find(*payload, "nodes");
    if (list == nullptr) list = json::find(*payload, "relays");
  }
  std::vector<MoxNodeEntry> entries;
  // No list at all gives an empty result rather than nothing: fetchPoolFromUrl throws for nothing,
  // but passes an empty result on as a source without nodes.
  if (list == nullptr) return entries;
  if (!list->is_array()) return std::nullopt;
  if (!signatureHolds(doc)) return std::nullopt;
  for (const Json& element : *list) {
    // Unlike the cache loader, this skips bad elements one by one, so a single broken entry does
    // not cost the rest of the document.
    if (!element.is_object()) continue;
    auto entry = MoxNodeEntry::fromJson(element);
    if (entry && entry->isValid()) entries.push_back(std::move(*entry));
  }
  return entries;
}

QCoro::Task<std::vector<MoxNodeEntry>> NodeDiscovery::fetchPoolFromUrl(QString url) {
  HttpResult r = co_await httpGet(QUrl(url), kFetchConnectTimeout, kFetchResponseTimeout);
  if (r.status != 200) co_return std::vector<MoxNodeEntry>{};
  auto entries = readPoolDocument(parseObject(r.body));
  if (!entries) throw FormatError("not a pool document");
  co_return std::move(*entries);
}

// Checks at most the first six entries. As the probes overlap, the wait is about that of the
// slowest probe, not the sum of them.
QCoro::Task<bool> NodeDiscovery::_anyNodeAlive(std::vector<MoxNodeEntry> entries) {
  std::vector<QCoro::Task<bool>> probes;
  for (std::size_t i = 0; i < entries.size() && i < kLivenessProbes; ++i) {
    probes.push_back(probeAlive(entries[i].ip));  // tasks start at once: the probes overlap
  }
  bool any = false;
  for (auto& probe : probes) {
    // The loop goes on after a success, so each started probe is awaited to its end before the
    // vector of tasks is destroyed.
    if (co_await std::move(probe)) any = true;
  }
  co_return any;
}

QCoro::Task<std::vector<MoxNodeEntry>> NodeDiscovery::_fetchFromBootstrap() {
  // A copy, because setSettings may replace the lists while this coroutine is suspended inside a
  // loop over them. The HTTP port is not covered: nodePoolUrl reads the current value for each
  // request.
  const Settings settings = state().settings;
  std::vector<MoxNodeEntry> merged;
  for (const QString& mirror : settings.pointerMirrors) {
    try {
      auto entries = co_await fetchPoolFromUrl(mirror);
      if (entries.empty()) continue;
      int fresh = 0;
      for (auto& e : entries) {
        // The host decides what counts as a duplicate, and the earlier mirror's entry wins. If the
        // first mirror gives A and B and the second B and C, merged holds A, B, C and the second
        // mirror counts 1 new.
        bool known = std::any_of(merged.begin(), merged.end(),
                                 [&](const MoxNodeEntry& m) { return m.ip == e.ip; });
        if (known) continue;
        merged.push_back(std::move(e));
        ++fresh;
      }
      log(QStringLiteral("Pointer mirror gave %1 (%2 new): %3")
              .arg(entries.size())
              .arg(fresh)
              .arg(mirror));
    } catch (const std::exception& error) {
      log(QStringLiteral("Pointer mirror failed (%1): %2")
              .arg(mirror, QString::fromUtf8(error.what())));
    }
  }
  if (!merged.empty()) {
    log(QStringLiteral("%1 node(s) after merging %2 mirrors")
            .arg(merged.size())
            .arg(settings.pointerMirrors.size()));
    if (co_await _anyNodeAlive(merged)) co_return merged;
    log(
        QStringLiteral("every mirrored node is unreachable — treating mirrors as stale and "
                       "continuing to bootstrap/DHT"));
  }

  QStringList bootstrap = settings.bootstrapAddresses;
  // Works on a copy, so the configured order stays intact while each run tries the addresses in a
  // random order.
  std::shuffle(bootstrap.begin(), bootstrap.end(), *QRandomGenerator::global());
  for (const QString& address : bootstrap) {
    try {
      auto entries = co_await fetchPoolFrom(address);
      if (entries.empty()) continue;
      log(QStringLiteral("Fetched %1 nodes from %2").arg(entries.size()).arg(address));
      co_return entries;
    } catch (const std::exception& error) {
      log(QStringLiteral("Bootstrap %1 failed: %2").arg(address, QString::fromUtf8(error.what())));
    }
  }
  co_return co_await _discoverViaDht();
}

QCoro::Task<std::vector<MoxNodeEntry>> NodeDiscovery::_discoverViaDht() {
  try {
    log(QStringLiteral("All mirrors and known addresses failed — asking the public DHT"));
    QStringList found = co_await DhtDiscovery::lookup();
    if (found.isEmpty()) {
      log(QStringLiteral("DHT returned nothing"));
      co_return std::vector<MoxNodeEntry>{};
    }
    QStringList hosts;
    for (const QString& text : found) {
      QString host = text.section(QLatin1Char(':'), 0, 0);
      // Peers arrive as "host:port" and only the host is kept, so two ports on one host make one
      // candidate. The order of first sight survives.
      if (!host.isEmpty() && !hosts.contains(host)) hosts.append(host);
    }
    log(QStringLiteral("DHT gave %1 candidate host(s) — verifying: %2")
            .arg(hosts.size())
            .arg(hosts.join(QStringLiteral(", "))));
    const QStringList candidates = hosts.mid(0, kDhtCandidates);
    // Candidates are asked one after another, and the first that serves a pool ends the search. At
    // most six are tried, though a lookup may return more.
    for (const QString& host : candidates) {
      auto entries = co_await fetchPoolFromDhtCandidate(host);
      if (entries && !entries->empty()) {
        log(QStringLiteral("DHT candidate %1 served a signed pool — %2 node(s) recovered with no "
                           "mirror involved")
                .arg(host)
                .arg(entries->size()));
        co_return std::move(*entries);
      }
    }
    std::vector<MoxNodeEntry> targets;
    const qint64 now = Clock::nowMs();
    // The last resort: candidates that served no pool still become entries on port 443, since a
    // node may accept connections without offering the HTTP feed. refresh stores them as the new
    // pool.
    for (const QString& host : candidates) targets.push_back(MoxNodeEntry::forHost(host, now));
    if (targets.empty()) {
      log(QStringLiteral("No DHT candidate proved to be a MOX node"));
    } else {
      log(QStringLiteral("No DHT candidate served an HTTP pool — handing %1 mesh-port "
                         "candidate(s) to the connector as dial targets")
              .arg(targets.size()));
    }
    co_return targets;
  } catch (const std::exception& error) {
    log(QStringLiteral("DHT discovery failed: ") + QString::fromUtf8(error.what()));
    co_return std::vector<MoxNodeEntry>{};
  }
}

}  // namespace mox::sdk
