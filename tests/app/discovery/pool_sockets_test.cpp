// Pool sockets against fake nodes on loopback (TLS WebSocket): opened up to three, greeted with
// a signed HELLO, and used by the transfer fallback.

#include <gtest/gtest.h>

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QWebSocket>
#include <QWebSocketServer>

#include <memory>

#include "common/crypto/crypto.h"
#include "common/protocol/codebook.h"
#include "common/protocol/envelope.h"
#include "keys/key_manager.h"
#include "relay/pool_sockets.h"
#include "relay/relay_connector.h"
#include "platform/diag.h"
#include "platform/secure_store.h"
#include "support/qt_coro_test.h"

namespace mox::sdk {
namespace {

using json::Json;
using mox::testing::runTask;

// 32 bytes in hex, the size of an Ed25519 seed; SetUp stores it as the identity that signs each
// HELLO.
const std::string kSeedHex(64, '7');
const QString kCitizen = QStringLiteral("MOX-AB310123456789AB");
const std::string kNodeId(64, 'd');  // the node the greetings name

// A node's citizen gateway as far as pool sockets see it: RELAY_HELLO on connect, HELLO
// checked for its signature, transfers answered (or not) with their tx_id.
class FakeNode {
 public:
  // A silent node accepts the greeting and records transfers but never replies; refuseHello closes
  // the socket even when the signature is valid.
  enum class Mode { answer, silent, refuseHello };

  explicit FakeNode(Mode mode) : _mode(mode), _server("fake", QWebSocketServer::SecureMode) {
    // Static, so the certificate and its key are made once and shared by all fake nodes in the
    // process.
    static const auto cert = crypto::makeSelfSignedCertificate("127.0.0.1");
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(cert.certificatePem)));
    tls.setPrivateKey(QSslKey(QByteArray::fromStdString(cert.privateKeyPem), QSsl::Rsa));
    tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    _server.setSslConfiguration(tls);
    // Port 0 lets the system pick a free port, so several nodes can run side by side; url() reads
    // the port that was chosen.
    _server.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&_server, &QWebSocketServer::newConnection, &_server, [this] {
      // Takes every connection that is waiting, since several may have queued up by the time the
      // handler runs.
      while (QWebSocket* ws = _server.nextPendingConnection()) {
        ++connections;
        ws->setParent(&_server);  // the caller owns a pending connection: the server ends it
        QObject::connect(ws, &QWebSocket::textMessageReceived, ws,
                         [this, ws](const QString& text) { _onText(ws, text); });
        // The client needs this node_id before it can greet, because its signature must cover the
        // id of the node it is talking to.
        ws->sendTextMessage(QString::fromStdString(
            R"({"type":"RELAY_HELLO","op":"RH","ts":1,"node_id":")" + kNodeId + R"("})"));
      }
    });
  }

  QString url() const { return QStringLiteral("wss://127.0.0.1:%1").arg(_server.serverPort()); }

  int connections = 0;
  int greeted = 0;
  std::vector<Json> transfers;

 private:
  // A frame may name its kind in full under type or by its codebook code under op. A name without
  // a code can match by type only.
  static bool is(const Json& frame, const char* name) {
    if (frame.value("type", "") == name) return true;
    auto code = protocol::encode(name);
    return code && frame.value("op", "") == *code;
  }

  void _onText(QWebSocket* ws, const QString& text) {
    auto frame = json::parse(text.toStdString());
    if (!frame || !frame->is_object()) return;
    if (is(*frame, "HELLO")) {
      // Signed for this node alone.
      const std::string signedText = protocol::helloSignedText(
          frame->value("quendal_id", ""), std::to_string(frame->value("timestamp", 0LL)), kNodeId);
      auto key = crypto::fromHex(frame->value("public_key", ""));
      auto sig = crypto::fromHex(frame->value("signature", ""));
      // Text that is not valid hex gives an empty key or signature; testing both first keeps the
      // dereferences from running on an empty value.
      bool valid = key && sig && crypto::ed25519Verify(*key, crypto::asBytes(signedText), *sig);
      if (!valid || _mode == Mode::refuseHello) {
        // Codes from 4000 to 4999 are left to applications and have no name in Qt's enum, hence
        // the cast.
        ws->close(static_cast<QWebSocketProtocol::CloseCode>(4005), "HELLO_INVALID_SIGNATURE");
        return;
      }
      ++greeted;
      ws->sendTextMessage(R"({"type":"HELLO_ACK","node_id":"n"})");
    } else if (is(*frame, "MOX_TRANSFER")) {
      // Recorded before the mode is looked at, so a test can see what reached a node that never
      // replies.
      transfers.push_back(*frame);
      if (_mode != Mode::answer) return;
      // The tx_id is echoed because it is what the client uses to match a reply to its request.
      Json reply = {
          {"type", "MOX_TRANSFER_RESULT"}, {"tx_id", frame->value("tx_id", "")}, {"success", true}};
      ws->sendTextMessage(QString::fromStdString(json::compact(reply)));
    }
  }

  Mode _mode;
  QWebSocketServer _server;
};

class PoolSocketsTest : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    runTask(KeyManager::storeRestoredKeys(QString::fromStdString(kSeedHex), kCitizen));
  }
  void TearDown() override {
    AppDataFixture::TearDown();
  }

  bool _appReady = (mox::testing::ensureApp(), true);
  // Members are built before SetUp runs, so the keys written there go to this in-memory store and
  // not to the platform's own.
  platform::ScopedSecureStore store{std::make_shared<platform::MemorySecureStore>()};
  QStringList lines;
  platform::ScopedDiagSink sink{[this](const QString& line) { lines << line; }};
};

TEST_F(PoolSocketsTest, OpensThreeGreetedSocketsAndTheFallbackFindsTheAnsweringOne) {
  FakeNode silent(FakeNode::Mode::silent), refusing(FakeNode::Mode::refuseHello),
      answering(FakeNode::Mode::answer), third(FakeNode::Mode::answer),
      spare(FakeNode::Mode::answer);

  runTask(PoolSockets::connectToPool(
      {silent.url(), refusing.url(), answering.url(), third.url(), spare.url()}));
  // The addresses are kept in the order given: the refused one is passed over and its place goes
  // to the next, until three sockets are open.
  EXPECT_EQ(PoolSockets::urls(), (QStringList{silent.url(), answering.url(), third.url()}));
  EXPECT_EQ(silent.greeted + answering.greeted + third.greeted, 3);
  EXPECT_EQ(spare.connections, 0);  // three were open already
  EXPECT_FALSE(lines.filter("[POOL] Pool connect failed " + refusing.url()).isEmpty());

  // The signed request goes out unchanged; the silent node is waited on, then the next one
  // answers with this transfer's id.
  Json request = {{"type", "MOX_TRANSFER"},
                  {"op", "MT"},
                  {"tx_id", "tx-1"},
                  {"amount_seeds", 5},
                  {"signature", "s"}};
  // The sockets are tried one after another. The silent node has to use up its wait before
  // answering is asked, and once that reply arrives third is never asked.
  auto reply = runTask(PoolSockets::requestOnPool(request, "MOX_TRANSFER_RESULT", "tx-1",
                                                  std::chrono::milliseconds(800)));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value("tx_id", ""), "tx-1");
  ASSERT_EQ(silent.transfers.size(), 1u);
  // Compares the whole document: a field added or changed on the way would no longer be what the
  // sender signed.
  EXPECT_EQ(silent.transfers[0], request);
  EXPECT_EQ(answering.transfers.size(), 1u);
  EXPECT_TRUE(third.transfers.empty());

  // A reply for another transfer completes nothing.
  EXPECT_FALSE(runTask(PoolSockets::requestOnPool({{"type", "MOX_TRANSFER"}, {"tx_id", "tx-2"}},
                                                  "MOX_TRANSFER_RESULT", "other",
                                                  std::chrono::milliseconds(300))));

  PoolSockets::closeAll();
  EXPECT_EQ(PoolSockets::openCount(), 0);
}

TEST_F(PoolSocketsTest, NoIdentityMeansNoGreetingAndNoPoolSocket) {
  // Undoes what SetUp stored. Without a key no HELLO can be signed, and a socket that was never
  // greeted must not count as open.
  runTask(KeyManager::wipeKeys());
  FakeNode node(FakeNode::Mode::answer);
  runTask(PoolSockets::connectToPool({node.url()}));
  EXPECT_EQ(PoolSockets::openCount(), 0);
  EXPECT_EQ(node.greeted, 0);
  EXPECT_FALSE(lines.filter("no identity key").isEmpty());
}

}  // namespace
}  // namespace mox::sdk
