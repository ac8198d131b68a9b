// mox-node: start-up and shutdown of the node service.
//
// Every component is created once, here, and wired to the others by setters around the one
// shared database object before anything starts. They start in this order — integrity
// self-check, identity, database, reachability, node pool and public HTTP, DHT announcement,
// peer mesh and its citizen and circuit relays, phone mesh, engines (ledger, enrollment),
// citizen gateway, watchdog, tray and dashboard — and stop in the reverse order on SIGINT or SIGTERM (exit 0). A fatal start-up
// error exits 1; an argument the node does not know exits 2 with its usage, before anything
// starts.
//
// Every thread is made and joined by NodeThreads (startup/node_threads.h, which says what runs
// where); the event loop runs on this process's main thread and owns all state.

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/signal_set.hpp>

#include "common/util/diag.h"
#include "common/util/time.h"
#include "academy/academy_engine.h"
#include "academy/academy_peers.h"
#include "academy/pioneer_engine.h"
#include "enrollment/enrollment_engine.h"
#include "exchange/exchange_engine.h"
#include "gateway/citizen_gateway.h"
#include "gateway/gateway_builtins.h"
#include "gateway/gateway_store.h"
#include "gateway/node_pool.h"
#include "governance/governance_engine.h"
#include "http/public_http.h"
#include "justice/justice_engine.h"
#include "justice/trade_disputes.h"
#include "ledger/ledger_engines.h"
#include "mesh/circuit_relay.h"
#include "mesh/citizen_relay.h"
#include "mesh/engine_mesh.h"
#include "mesh/peer_mesh.h"
#include "network/dht_announcer.h"
#include "network/inbound_dialback.h"
#include "network/network_manager.h"
#include "operators/operator_engine.h"
#include "messaging/messaging_peers.h"
#include "messaging/messaging_service.h"
#include "release/release_cli.h"
#include "release/release_engine.h"
#include "replication/home_requests.h"
#include "replication/key_changes.h"
#include "replication/ledger_peers.h"
#include "security/integrity_check.h"
#include "security/node_identity.h"
#include "site_login/site_login_engine.h"
#include "site_login/site_login_peers.h"
#include "startup/component_stack.h"
#include "startup/logging.h"
#include "startup/node_threads.h"
#include "startup/open_files.h"
#include "startup/operator_id.h"
#include "startup/settings.h"
#include "startup/step.h"
#include "startup/usage.h"
#include "storage/db_key_file.h"
#include "storage/encrypted_vfs.h"
#include "storage/node_db.h"
#include "ui/operator_dashboard.h"
#include "ui/tray.h"
#include "vaults/vault_engines.h"
#include "watchdog/watchdog.h"

namespace {

using namespace mox::node;
namespace crypto = mox::crypto;

constexpr int kExitFatal = 1;

void logLines(const std::vector<std::string>& lines, spdlog::level::level_enum level) {
  for (const auto& line : lines) spdlog::log(level, "{}", line);
}

void createDataFolder(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  // A folder made here holds keys: owner only. An existing one is left as the operator set it.
  ::chmod(dir.c_str(), 0700);
}

// The data folder's secret key (also the key of node.db), read once and kept only until the
// database is open.
class DataKey {
 public:
  explicit DataKey(std::filesystem::path dataDir) : _dataDir(std::move(dataDir)) {}
  crypto::Bytes get() {
    if (!_key) {
      try {
        auto loaded = storage::loadOrCreateDatabaseKey(_dataDir, *storage::platformKeyProtector());
        _key = std::move(loaded.key);
      } catch (const storage::DatabaseKeyError& e) {
        throw StartupError(e.what());
      }
    }
    return *_key;
  }
  void forget() {
    if (_key) crypto::wipe(*_key);
    _key.reset();
  }

 private:
  std::filesystem::path _dataDir;
  std::optional<crypto::Bytes> _key;
};

network::NetworkOptions networkOptions(const Settings& settings) {
  network::NetworkOptions options;
  options.forced = settings.forceReachability;
  options.publicHost = settings.publicHost;
  options.ipEchoUrls = settings.ipEchoUrls;
  options.stunServer = settings.stunServer;
  options.upnpUrl = settings.upnpUrl;
  options.natpmpGateway = settings.natpmpGateway;
  options.probeTimeout = settings.probeTimeout;
  options.citizenPort = settings.moxPort;
  options.meshPort = settings.syncPort;
  options.httpPort = settings.httpPort;
  return options;
}

int run(const Settings& settings) {
  // Made first, so that it joins its threads after every component below is gone.
  NodeThreads threads;
  auto& io = threads.loop();
  auto& helpers = threads.helpers();
  DataKey dataKey(settings.dataDir);

  // ---- components, created once ----
  IntegrityCheck integrity(settings.dataDir, {storage::kDatabaseKeyFileName, kIdentityKeyFile,
                                              kDashboardPasswordFile, kDashboardHashFile});
  // A folder with the node's keys but no ledger lost its database: refused before the identity
  // step could take it for a first run.
  Step databaseCheck("database check", [&] {
    const auto block = storage::lostDatabaseBlock(
        settings.dataDir, {storage::kDatabaseKeyFileName, kIdentityKeyFile});
    if (!block) return;
    if (settings.allowFreshLedger) {
      spdlog::warn(
          "[DB] node.db is missing or empty: starting a new ledger (MOX_ALLOW_FRESH_LEDGER=1)");
      return;
    }
    logLines(*block, spdlog::level::err);
    throw StartupError("the node database is missing");
  });
  NodeIdentity identity(settings.dataDir);
  Step operatorCheck("operator check", [&] {
    // A first run with bootstrap peers joins their network; without, it starts its own.
    const bool joinsExistingNetwork = !settings.peers.empty();
    const auto verdict =
        checkOperatorId(settings.operatorQuendalId, identity.firstRun(), joinsExistingNetwork);
    if (verdict == OperatorIdVerdict::MissingJoin) {
      logLines(operatorIdProblemBlock(verdict, settings.operatorQuendalId), spdlog::level::err);
      throw StartupError("operator Quendal ID problem");
    }
    if (verdict == OperatorIdVerdict::MissingWarn) {
      logLines(operatorIdMissingWarning(), spdlog::level::warn);
    }
  });
  storage::NodeDB database(settings.dataDir);
  database.setLogThreads(threads.logSync(), threads.checkpoint(), threads.logWriter(),
                         threads.ledgerMark());
  database.setAllowShortLog(settings.allowFreshLedger);
  // The network step: how others reach this node, and the summary line the desktop app reads.
  network::NetworkManager reachability(io, helpers, networkOptions(settings));
  auto databaseRef = [&]() -> mox::sqlite::Database& { return database.db(); };
  // Reachability, DHT announcement, phone mesh and the engines join around these, in the order
  // of the stack below, wired to `database`.
  NodePool nodePool(databaseRef);
  PublicHttp publicHttp(io, settings.httpPort);
  network::DhtAnnouncer dht(
      io, {settings.dhtRouters, settings.dhtPort, settings.dhtNetwork, settings.dhtLookupTime});
  mesh::MeshSettings meshSettings;
  meshSettings.port = settings.syncPort;
  meshSettings.citizenPort = settings.moxPort;
  meshSettings.network = settings.dhtNetwork;
  meshSettings.bootstrap = settings.peers;
  meshSettings.dataDir = settings.dataDir;
  meshSettings.dialSharedPrivate = settings.meshDialPrivate;
  mesh::PeerMesh peerMesh(io,
                          {[&] { return identity.nodeId(); }, [&] { return identity.publicKey(); },
                           [&](crypto::ByteView message) { return identity.sign(message); }},
                          meshSettings);
  GatewayStore gatewayStore(databaseRef);
  CitizenGateway gateway(io);
  mesh::CitizenRelay citizenRelay(gateway, peerMesh);
  // A node behind a relay asks its peers to front it; this node fronts those that ask.
  mesh::CircuitRelay circuitRelay(gateway, peerMesh);
  WatchdogComponent watchdog(io, makePlatformWatchdog());
  TrayComponent tray(settings.noTray, makePlatformTray());
  OperatorDashboard dashboard(io, settings.dataDir, settings.dashboardPort, helpers);

  // ---- wiring ----
  identity.setKeyProvider([&] { return dataKey.get(); });
  database.setOpener([&](const std::filesystem::path& path) {
    auto key = dataKey.get();
    auto db = storage::openEncryptedDatabase(path, storage::DatabaseKey(key.data(), key.size()));
    crypto::wipe(key);
    dataKey.forget();
    return db;
  });
  dashboard.setNodeId([&] { return identity.nodeId(); });
  dashboard.setSupplyCheck([&] { return database.supply().check(); });
  dashboard.setCitizenCounter([&] { return gateway.connectedCitizens(); });
  publicHttp.setNodePool(&nodePool);
  publicHttp.setReservedPort(settings.dashboardPort, [&](http::Handler publicRoutes) {
    dashboard.sharePublicRoutes(std::move(publicRoutes));
  });
  publicHttp.setSources({[&]() -> mox::sqlite::Database* {
                           try {
                             return &database.db();
                           } catch (const std::logic_error&) {
                             return nullptr;  // not open (yet or any more)
                           }
                         },
                         [&] { return identity.nodeId(); },
                         [&](crypto::ByteView message) { return identity.sign(message); },
                         {},
                         [&] { return crypto::toHex(identity.publicKey()); }});
  peerMesh.setNodePool(&nodePool);
  peerMesh.setHelperPool(&helpers);
  peerMesh.setNetworkThreads(threads.network(), threads.handshakes());
  peerMesh.setSigners(threads.signatureCheckers());
  dht.setReachable([&] {
    const auto& proof = peerMesh.reachability();
    return network::believesReachable(proof.method(), proof.proven(), proof.publicAddress());
  });
  dht.setAnnouncedPort([&] { return reachability.externalPort(settings.syncPort); });
  // A peer is asked to dial the advertised address back while no peer has reached us in.
  network::InboundDialBack dialBack(io, peerMesh);
  reachability.onDecided([&](const network::Reachability& reach) {
    peerMesh.reachability().setReachability(reach.method, reach.publicAddress);
    dialBack.setMeshAddress(reach.meshAddress);
    circuitRelay.setNeedsFront(reach.method.starts_with("circuit-relay"));
  });
  gateway.setStore(&gatewayStore);
  // Every connection holds a descriptor: each listener stops at its share of the limit, so that
  // a crowd on one port locks out neither the others nor the node's own files; the citizen
  // port takes half of the reserve beyond its share for newcomers' handshakes.
  const auto openFiles = raiseOpenFileLimit();
  const auto caps = listenerCaps(openFiles.soft, settings.maxCitizenConnections);
  gateway.setConnectionCap(caps.citizens, reservedDescriptors(openFiles.soft) / 2);
  peerMesh.setConnectionCap(caps.peers);
  publicHttp.setConnectionCap(caps.publicHttp);
  dashboard.setConnectionCap(caps.dashboard);
  spdlog::info(
      "[STARTUP] Open files: limit {} (hard {}, was {}); connections at once: {} citizen{}, {} "
      "peer, {} public HTTP, {} dashboard",
      openFiles.soft, openFiles.hard, openFiles.before, caps.citizens,
      settings.maxCitizenConnections ? " (MOX_MAX_CITIZEN_CONNECTIONS)" : "", caps.peers,
      caps.publicHttp, caps.dashboard);
  gateway.setStorageFaultListener([&](const std::string& operation, const mox::sqlite::Error& e) {
    database.reportFault(operation, e);
  });
  gateway.setNodeId([&] { return identity.nodeId(); });
  gateway.setListen(settings.dataDir, settings.moxPort);
  gateway.setHelperPool(&helpers);
  gateway.setNetworkThreads(threads.network(), threads.handshakes());
  gateway.setSignatureCheckers(threads.signatureCheckers());
  NodeFacts facts;
  facts.relayLabel = [&] { return settings.relayId; };
  facts.publicHost = [&] { return hostOf(settings.publicHost); };
  facts.operatorId = [&] { return settings.operatorQuendalId; };
  facts.peerCount = [&] { return peerMesh.verifiedPeers().size(); };
  facts.frontedNodes = [&] { return circuitRelay.frontedNodes(); };
  facts.walletsTotalSeeds = [&] { return database.supply().walletsTotal(); };
  // Peers vet this node for its operator; a node the network refused turns citizens away.
  operators::OperatorEngine operatorEngine(
      io, peerMesh, databaseRef,
      {[&] { return identity.nodeId(); }, [&] { return crypto::toHex(identity.publicKey()); },
       [&](crypto::ByteView message) { return identity.sign(message); }},
      {settings.operatorQuendalId, !settings.peers.empty(), [&] { return identity.firstRun(); }});
  // What a peer replicates counts only once the registry admits it (or it is a first node).
  peerMesh.setAuthoriser(
      [&](const std::string& nodeId) { return operatorEngine.peerAuthorised(nodeId); });
  if (settings.operatorPeriod.count() > 0) {
    operatorEngine.setTimings(operators::ServiceTimings::forPeriod(settings.operatorPeriod.count()));
  }
  gateway.setOperatorAuthorised([&] { return operatorEngine.authorised(); });
  facts.isRegistered = [&] { return operatorEngine.isRegistered(); };
  facts.proofScore = [&] { return operatorEngine.proofScore(); };
  facts.operatorsRegistered = [&] { return operatorEngine.operatorsRegistered(); };
  registerGatewayBuiltins(gateway, nodePool, std::move(facts));
  // Ledger engines: transfers, automation policy, payment requests, issuance.
  LedgerEngines ledgerEngines(gateway, databaseRef, [&] { return database.walSync(); });
  ledgerEngines.transfers().setSignatureCheckers(threads.signatureCheckers());
  EnrollmentEngine enrollment(gateway, databaseRef);
  // Every node holds every wallet: entries go to peers, spend locks are agreed with them.
  replication::LedgerReplication ledgerReplication(io, peerMesh, databaseRef);
  ledgerReplication.setDurability([&] { return database.walSync(); });
  ledgerReplication.setSignatureCheckers(threads.signatureCheckers());
  connectLedgerToMesh(ledgerEngines, enrollment, ledgerReplication, gateway);
  // Orders and vaults are decided at their home node; other nodes forward to it.
  replication::HomeRequests homes(gateway, peerMesh, databaseRef);
  homes.setDecided([&] { ledgerReplication.sendNewEvents(); });
  ledgerReplication.setHomeOf(
      [&](const mox::json::Json& entry) { return homes.homeOfEntry(entry); });
  // Guardians and recovered keys reach every node; an old key's connections close everywhere.
  replication::connectKeyChanges(ledgerReplication, gateway);
  // Operator payouts travel as ledger events; their operator hears of them wherever connected.
  ledgerReplication.onRecord(std::string(operators::kPayoutRecords),
                             [&](mox::sqlite::Database& db, const mox::json::Json& record) {
                               return operators::applyPayout(db, record, operatorEngine.timings(),
                                                             mox::util::nowMs());
                             });
  operatorEngine.onPayout([&](const std::string& operatorId, const mox::json::Json& fields) {
    gateway.deliverOrQueue(operatorId, gateway.makeFrame("MOX_TRANSFER_RECEIVED", fields));
  });
  ledgerReplication.onArrival([&](const std::string&, const mox::json::Json& entry) {
    const auto* records = mox::json::find(entry, "records");
    if (!records || !records->is_array()) return;
    for (const auto& item : *records) {
      const auto* record = mox::json::find(item, "record");
      if (mox::json::getString(item, "engine") != operators::kPayoutRecords || !record) continue;
      gateway.push(mox::json::getString(*record, "operator_id"),
                   gateway.makeFrame("MOX_TRANSFER_RECEIVED",
                                     operators::payoutReceivedFields(*record)));
    }
  });
  // Guardians, guardian recovery, inheritance vaults and their councils.
  VaultEngines vaultEngines(gateway, databaseRef);
  // Direct messages, reactions, groups, names and the forum (tables made on first use).
  MessagingService messaging(gateway, databaseRef);
  connectMessagingToMesh(messaging, peerMesh, citizenRelay);
  // The escrow exchange; its start carries out the expiries that fell while the node was down.
  ExchangeEngine exchange(gateway, databaseRef);
  exchange.setChatElsewhere([&](const std::string& citizenId, const mox::json::Json& frame) {
    citizenRelay.deliverInBackground(citizenId, frame, mesh::CitizenRelay::Mode::PushOnly);
  });
  // Value vote, parameters, polls and petitions; its start meets the deadlines missed while down.
  GovernanceEngine governance(gateway, databaseRef);
  // Disputes and juries, disputed trades among them; its start meets the deadlines missed too.
  JusticeEngine justice(gateway, databaseRef);
  hearTradeDisputes(exchange, justice);
  // Orders, vaults and claims that other nodes' ledger events bring along.
  connectEngineRecords(ledgerReplication, exchange);
  // Both hand their records to every peer and catch up from a peer just met.
  mesh::connectToMesh(governance, peerMesh, governance::kPeerTypes, governance::kPeerSync);
  mesh::connectToMesh(justice, peerMesh, justice::kPeerTypes, justice::kPeerSync);
  // A verdict's ledger event closes the case wherever it is redone.
  ledgerReplication.onRecord(std::string(justice::kHoldEngine),
                             [&](mox::sqlite::Database& db, const mox::json::Json& record) {
                               const auto check = justice.takeVerdict(db, record);
                               return check.ok()        ? replication::ApplyResult::Applied
                                      : check.refused() ? replication::ApplyResult::Refused
                                                        : replication::ApplyResult::Parked;
                             });
  // A case may come before its plaintiff's enrolment: it is checked once citizens arrive.
  ledgerReplication.onArrival(
      [&](const std::string&, const mox::json::Json&) { justice.retryWaiting(); });
  // Community articles, their bonds and upvotes; the certification programme's status.
  AcademyEngine academy(gateway, databaseRef);
  connectAcademyToMesh(academy, peerMesh, ledgerReplication);
  PioneerEngine pioneers(gateway, databaseRef);
  // Sign-in with a MOX ID on external sites: registrations, pairings, sign-ins, callbacks.
  SiteLoginOptions siteLoginOptions;
  siteLoginOptions.allowPrivateCallbacks = settings.allowPrivateCallbacks;
  siteLoginOptions.relayIps = [&]() -> std::vector<std::string> {
    const auto host = hostOf(settings.publicHost);
    return host.empty() ? std::vector<std::string>{} : std::vector<std::string>{host};
  };
  siteLoginOptions.nodeUrls = [&]() -> std::vector<std::string> {
    const auto host = hostOf(settings.publicHost);
    return {"http://" + (host.empty() ? std::string("127.0.0.1") : host) + ":" +
            std::to_string(publicHttp.port())};
  };
  SiteLoginEngine siteLogin(gateway, databaseRef, helpers, std::move(siteLoginOptions));
  siteLogin.addRoutes(publicHttp.routes());
  connectSiteLoginToMesh(siteLogin, peerMesh);
  // Release nodes adopt release manifests signed by enough release keys and publish them.
  release::ReleaseEngine releases(
      io, databaseRef,
      release::ReleaseConfig::load(Environment::fromProcess(".env"), settings.dataDir));
  if (releases.enabled()) {
    mesh::connectToMesh(releases, peerMesh, release::kPeerTypes, release::kPeerSync);
  }

  ComponentStack stack;
  for (Component* component : std::initializer_list<Component*>{
           &integrity, &databaseCheck, &identity, &operatorCheck, &database, &reachability,
           &publicHttp, &dht, &peerMesh, &citizenRelay, &circuitRelay, &ledgerEngines,
           &enrollment, &operatorEngine, &ledgerReplication, &vaultEngines, &exchange,
           &governance, &justice, &siteLogin, &releases, &gateway,
           &watchdog, &tray,
           &dashboard}) {
    stack.add(*component);
  }

  int exitCode = 0;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    spdlog::info("[SHUTDOWN] {} received, stopping", signal == SIGINT ? "SIGINT" : "SIGTERM");
    stack.stopAll();
    io.stop();
  });
  // The ledger cannot vouch for what it answers any more: stop, for a supervisor to restart.
  ledgerEngines.transfers().setSyncFailure([&] {
    asio::post(io, [&] {
      exitCode = kExitFatal;
      signals.cancel();
      stack.stopAll();
      io.stop();
    });
  });

  asio::co_spawn(io, stack.startAll(), [&](std::exception_ptr failure) {
    if (!failure) {
      spdlog::info("[STARTUP] Node running (data folder {})", settings.dataDir.string());
      // A service manager counts the node started only now, when every port is open.
      watchdog.running();
      return;
    }
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      spdlog::critical("[STARTUP] CANNOT START: {}", e.what());
    } catch (...) {
      spdlog::critical("[STARTUP] CANNOT START: unknown error");
    }
    exitCode = kExitFatal;
    signals.cancel();
    io.stop();
  });

  threads.run();
  stack.stopAll();
  if (exitCode == 0) spdlog::info("[SHUTDOWN] Node stopped");
  return exitCode;
}

// The data folder and the log file in it; false (with the reason on the console) when the
// folder cannot be used.
bool openDataFolder(LogSession& logs, const std::filesystem::path& dataDir) {
  try {
    createDataFolder(dataDir);
    logs.attachFile(dataDir);
    return true;
  } catch (const std::exception& e) {
    spdlog::critical("[STARTUP] CANNOT START: the data folder {} cannot be used: {}",
                     dataDir.string(), e.what());
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A closed output pipe (the app went away) must not kill the node mid-write.
  std::signal(SIGPIPE, SIG_IGN);
  // Everything the node writes (database, logs, keys, certificates) is for its own user only.
  ::umask(0077);
  const auto env = Environment::fromProcess(".env");
  const std::vector<std::string> args(argv + 1, argv + argc);
  switch (invocationOf(args)) {
    case Invocation::Run:
      break;
    case Invocation::Help:
      std::fputs(usageText(env).c_str(), stdout);
      return 0;
    case Invocation::Release:
      // The release operator's commands run and exit without the server.
      return release::runReleaseCommand(std::vector<std::string>(args.begin() + 1, args.end()),
                                        env);
    case Invocation::Unknown:
      std::fprintf(stderr, "mox-node: unknown argument \"%s\"\n\n%s", args.front().c_str(),
                   usageText(env).c_str());
      return kExitUsage;
  }
  LogSession logs;
  mox::util::setDiagSink([](std::string_view line) { spdlog::info("{}", line); });

  Settings settings;
  try {
    settings = Settings::load(env);
  } catch (const SettingsError& e) {
    spdlog::critical("[STARTUP] CANNOT START: {}", e.what());
    if (auto dataDir = Settings::dataDirOf(env)) openDataFolder(logs, *dataDir);
    return kExitFatal;
  }
  const auto level = parseLogLevel(settings.logLevel);
  logs.setLevel(level.value_or(spdlog::level::info));
  // The log file comes first, so that every refusal below reaches it too.
  if (!openDataFolder(logs, settings.dataDir)) return kExitFatal;

  // A malformed operator ID stops the node before it touches anything but its log.
  if (checkOperatorId(settings.operatorQuendalId, false, false) == OperatorIdVerdict::Malformed) {
    logLines(operatorIdProblemBlock(OperatorIdVerdict::Malformed, settings.operatorQuendalId),
             spdlog::level::err);
    return kExitFatal;
  }
  if (!level) {
    spdlog::warn(
        "[STARTUP] LOG_LEVEL \"{}\" is not a level (trace, debug, info, warn, error); "
        "using info",
        settings.logLevel);
  }
  spdlog::info("[STARTUP] MOX node starting; data folder {}", settings.dataDir.string());

  int code = kExitFatal;
  try {
    code = run(settings);
  } catch (const std::exception& e) {
    // A wiring fault found while the components are made (two handlers for one request).
    spdlog::critical("[STARTUP] CANNOT START: {}", e.what());
  }
  mox::util::setDiagSink({});
  return code;
}
