// Names that need no node: node nicknames, the own palm name, and the link-delivery notice.

#include <QCoreApplication>
#include <QObject>

#include <gtest/gtest.h>

#include "common/json/json.h"
#include "requests/messaging_requests.h"
#include "messaging/palm_name_engine.h"
#include "relay/relay_connector.h"
#include "platform/preferences.h"
#include "support/qt_coro_test.h"

namespace mox::sdk {

// The link-delivery handler, which the connection calls.
struct MessagingRequestsTestAccess {
  // Hands a frame straight to the handler, so a test can feed it malformed input without a
  // connection.
  static void handleMoxLinkDelivered(const json::Json& message) {
    MessagingRequests::_handleMoxLinkDelivered(message);
  }
};

namespace {

using json::Json;
using platform::Preferences;

class NamesTest : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    // Cleared for each test, since a stored ID or name would change what getPalmName() returns.
    Preferences::clear();
  }
};

TEST_F(NamesTest, NodeNicknames) {
  struct Case {
    const char* relayId;
    const char* nickname;
  };
  // The nickname depends on the ID alone, so these pairs pin the derivation. An empty ID takes the
  // fixed default, while "x" still gets a derived name.
  for (const auto& c : {Case{"", "MOX Relay"}, Case{"node_0123456789ab", "Fire-Isle"},
                        Case{"MOX Node", "Bold-Vale"}, Case{"x", "Warm-Lark"}}) {
    EXPECT_EQ(MessagingRequests::getNickname(QString::fromUtf8(c.relayId)),
              QString::fromUtf8(c.nickname))
        << c.relayId;
  }
}

TEST_F(NamesTest, OwnPalmName) {
  const QString id = QStringLiteral("MOX-1234567890ABCDEF");
  const QString derived = PalmNameEngine::fallbackName(id);
  const QString otherValid = PalmNameEngine::fallbackName(QStringLiteral("MOX-FFFF000011112222"));
  // If the two names were equal, the first case could not tell replacing the stored name from
  // keeping it.
  ASSERT_NE(derived, otherValid);
  // An empty `ownId` or `stored` means that the preference is not written at all.
  struct Case {
    const char* name;
    QString ownId;
    QString stored;
    QString expected;
    QString storedAfter;
  };
  const std::vector<Case> cases{
      {"derived name replaces a different stored one", id, otherValid, derived, derived},
      {"stored valid name without an ID", {}, otherValid, otherValid, otherValid},
      {"stored invalid name without an ID",
       {},
       QStringLiteral("Bob"),
       MessagingRequests::kDefaultPalmName,
       QStringLiteral("Bob")},
      {"nothing known", {}, {}, MessagingRequests::kDefaultPalmName, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Preferences::clear();
    // The name is also held in memory, so clearing the preferences is not enough: the first case's
    // name would answer for the second.
    MessagingRequests::clearOwnPalmName();
    if (!c.ownId.isEmpty()) Preferences::setString(QStringLiteral("quendal_id"), c.ownId);
    if (!c.stored.isEmpty()) Preferences::setString(QStringLiteral("palm_name"), c.stored);
    EXPECT_EQ(MessagingRequests::getPalmName(), c.expected);
    // Looks at what was left behind: "Bob" is passed over for the default but not overwritten,
    // while a derived name is written back.
    EXPECT_EQ(Preferences::getString(QStringLiteral("palm_name")), c.storedAfter);
  }
  // Kept until recovery or enrollment clears it.
  Preferences::setString(QStringLiteral("quendal_id"), id);
  // The last case left the default name in memory, so the new ID has no effect until the name is
  // cleared.
  EXPECT_EQ(MessagingRequests::getPalmName(), MessagingRequests::kDefaultPalmName);
  MessagingRequests::clearOwnPalmName();
  EXPECT_EQ(MessagingRequests::getPalmName(), derived);
}

TEST_F(NamesTest, LinkDeliveryNoticeOfTheWrongShapeIsDropped) {
  std::vector<Json> seen;
  QObject context;
  QObject::connect(&RelayConnector::streams(), &RelayStreams::messageStream, &context,
                   [&](const Json& frame) { seen.push_back(frame); });
  const Json good{
      {"type", "MOX_LINK_DELIVERED"}, {"sender_quendal_id", "MOX-1"}, {"encrypted_payload", "x"}};
  const Json bad{{"type", "MOX_LINK_DELIVERED"}, {"sender_quendal_id", 7}};
  // The bad notice has a number as sender and no payload. It goes first, so if it were let
  // through, two frames would be seen and the first would not equal `good`.
  MessagingRequestsTestAccess::handleMoxLinkDelivered(bad);
  MessagingRequestsTestAccess::handleMoxLinkDelivered(good);
  // Runs the event loop before counting, so a notice that is delivered through it has arrived; the
  // second pass picks up what the first one queued.
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], good);
}

}  // namespace
}  // namespace mox::sdk
