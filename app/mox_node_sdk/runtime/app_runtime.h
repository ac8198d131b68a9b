#pragma once
// The app's services and the one owner of their state. The start-up (windowed app and command
// line alike) makes one AppRuntime before any service is used and keeps it to the end; every
// test makes its own. Each service keeps a static facade (KeyManager, RelayConnector,
// ContactsDb, ...) over the state held here; the objects with an identity of their own (the
// node controller, the event hubs) are handed out as the services context (services()).
//
// It also fills the platform's seats (secure store, process runner, program finder, start
// entry) with the system's own, unless a test filled them before, and owns the SQLite worker.
//
// The destructor ends the local node the app started (if it still runs) and the connection,
// lets the work the services started without waiting for it settle, stops the SQLite worker,
// and then drops the services' state, the higher layers first.

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

#include "device/wallet_reset_service.h"
#include "discovery/mainline_dht.h"
#include "biometrics/model_files.h"
#include "discovery/node_discovery.h"
#include "intake/inbound_intake.h"
#include "keys/key_manager.h"
#include "messaging/contacts_db.h"
#include "messaging/draft_manager.h"
#include "messaging/media_handler.h"
#include "messaging/message_encryptor.h"
#include "messaging/message_events.h"
#include "messaging/message_key_manager.h"
#include "messaging/outbox_manager.h"
#include "node_control/node_controller.h"
#include "node_control/tailscale.h"
#include "node_core/mox_node.h"
#include "platform/autostart.h"
#include "platform/background.h"
#include "platform/process_runner.h"
#include "platform/program_finder.h"
#include "platform/secure_store.h"
#include "platform/sqlite_worker.h"
#include "relay/hop_bridge.h"
#include "relay/pool_sockets.h"
#include "relay/relay_connector.h"
#include "requests/messaging_requests.h"
#include "requests/request_family_kit.h"
#include "requests/wallet_requests.h"
#include "runtime/app_services.h"
#include "voice/mox_notification_service.h"
#include "voice/mox_voice_service.h"
#include "wallet/dtn_store.h"
#include "wallet/wallet_engine.h"

namespace mox::sdk {

class AppRuntime {
 public:
  // How long the end waits for started work before it lets the state go regardless.
  static constexpr std::chrono::milliseconds kSettleLimit{10'000};
  // The pause before asking a secure store that did not answer once more.
  static constexpr std::chrono::milliseconds kKeyStoreRetry{5'000};

  AppRuntime();
  ~AppRuntime();
  AppRuntime(const AppRuntime&) = delete;
  AppRuntime& operator=(const AppRuntime&) = delete;

  // The services context for the command line, the window and the screens.
  AppServices& services() { return _services; }

  // Joins the services as the running app needs them, once, before the first connection: node
  // discovery and the relay pool behind the connection, the request families' frame handlers,
  // the intake of pushed notices, and the outbox on the connection. Tests join what they need
  // themselves.
  void wire();

  // Makes sure the identity and messaging keys exist. A secure store that does not answer
  // keys nothing: its error goes to `report` and the store is asked again after `retry`, until
  // it answers. Other errors reach the caller.
  static QCoro::Task<void> initialiseKeys(std::function<void(const QString&)> report,
                                          std::chrono::milliseconds retry = kKeyStoreRetry);

 private:
  // The system's ways in, for seats no test filled before; they go last.
  std::optional<platform::ScopedSecureStore> _secureStore;
  std::optional<platform::ScopedProcessRunner> _processRunner;
  std::optional<platform::ScopedProgramFinder> _programFinder;
  std::optional<platform::ScopedAutostart> _autostart;
  platform::SqliteWorker::Instance _sqlite;
  // In layer order: the state of higher layers goes first.
  platform::Background::Instance _background;
  MessageEvents::Instance _messageEvents;
  ModelFiles::Instance _models;
  KeyManager::Instance _keys;
  MessageKeyManager::Instance _messageKeys;
  MessageEncryptor::Instance _encryptor;
  ContactsDb::Instance _contacts;
  OutboxManager::Instance _outbox;
  DraftManager::Instance _drafts;
  MediaHandler::Instance _media;
  WalletEngine::Instance _wallet;
  DTNStore::Instance _dtn;
  NodeDiscovery::Instance _discovery;
  DhtDiscovery::Instance _dht;
  RelayConnector::Instance _relay;
  PoolSockets::Instance _pool;
  HopBridges::Instance _hops;
  InboundIntake::Instance _intake;
  RequestKit::Instance _requestKit;
  WalletRequests::Instance _walletRequests;
  MessagingRequests::Instance _messagingRequests;
  WalletResetService::Instance _reset;
  MoxVoiceService::Instance _voice;
  MoxNotificationService::Instance _notifications;
  MOXNode::Instance _node;
  NodeController _nodeController;
  Tailscale _tailscale{_nodeController};
  AppServices _services{_nodeController, _tailscale, MessageEvents::Instance::current(),
                        InboundIntake::events()};
};

}  // namespace mox::sdk
