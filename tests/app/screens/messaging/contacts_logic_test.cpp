// The address book's logic against the real messaging database: search, the blocked section,
// favourites across blocking, labels, adding by ID.

#include <gtest/gtest.h>

#include <QSignalSpy>

#include "messaging/contacts_db.h"
#include "messaging/contacts_logic.h"
#include "messaging/hub_logic.h"
#include "messaging/palm_name_engine.h"
#include "platform/background.h"
#include "screens/messaging/scripted_net.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using mox::testing::runTask;
using sdk::ContactsDb;

using testing::kOwn;
const QString kBen = testing::kPeer;
const QString kCia = testing::kOther;

// Keeps the order of the list, so comparing the result with a QStringList checks order and count
// as well as membership.
QStringList idsOf(const std::vector<sdk::Contact>& contacts) {
  QStringList ids;
  for (const auto& c : contacts) ids << c.quendalId;
  return ids;
}

// Starts each test with two unblocked contacts, Ben as "Quiet Otter" and Cia as "Bold_Heron". They
// are recorded before load(), so the logic finds them in the database as it would on opening the
// address book.
class ContactsLogicTest : public mox::testing::WidgetFixture {
 protected:
  void SetUp() override {
    WidgetFixture::SetUp();
    runTask(ContactsDb::recordInteraction(QStringLiteral("Quiet Otter"), kBen));
    runTask(ContactsDb::recordInteraction(QStringLiteral("Bold_Heron"), kCia));
    logic = std::make_unique<ContactsLogic>(kOwn);
    runTask(logic->load());
  }
  void TearDown() override {
    // The order matters: the logic goes first so that it starts no more work, then background
    // tasks finish, and then the database they may be using is closed.
    logic.reset();
    platform::Background::settle(std::chrono::seconds(5));
    runTask(ContactsDb::closeDb());
    WidgetFixture::TearDown();
  }
  std::unique_ptr<ContactsLogic> logic;
};

TEST_F(ContactsLogicTest, SearchMatchesLiterallyAndHidesTheBlocked) {
  runTask(logic->block(*runTask(ContactsDb::getContact(kCia))));
  EXPECT_EQ(idsOf(logic->blocked()), QStringList{kCia});
  // Both names contain an "o", so Cia's absence from the results is due to the block and not to
  // the search. The query runs in the background, hence the wait.
  logic->setQuery(QStringLiteral("o"));
  ASSERT_TRUE(mox::testing::waitUntil([&] { return logic->blocked().empty(); }));
  EXPECT_EQ(idsOf(logic->contacts()), QStringList{kBen});  // the blocked heron never shows
  // "_" is a character, not a wildcard.
  runTask(logic->unblock(*runTask(ContactsDb::getContact(kCia))));
  // Matches the "d_H" in "Bold_Heron" whatever the case. The next query, "d%h", would find the
  // same name if "%" were a wildcard, so it must find nobody.
  logic->setQuery(QStringLiteral("d_h"));
  ASSERT_TRUE(mox::testing::waitUntil([&] { return idsOf(logic->contacts()) == QStringList{kCia}; }));
  logic->setQuery(QStringLiteral("d%h"));
  ASSERT_TRUE(mox::testing::waitUntil([&] { return logic->contacts().empty(); }));
  EXPECT_TRUE(logic->blocked().empty());
}

TEST_F(ContactsLogicTest, BlockingDropsTheFavouriteMark) {
  runTask(logic->toggleFavourite(kBen));
  ASSERT_TRUE(logic->contacts().front().isFavourite);
  QSignalSpy notices(logic.get(), &ContactsLogic::notice);
  runTask(logic->block(logic->contacts().front()));
  // takeFirst() removes the notice it reads, so the later call sees the one from unblocking.
  EXPECT_EQ(notices.takeFirst().at(0).toString(), "Quiet Otter has been blocked.");
  runTask(logic->unblock(logic->blocked().front()));
  EXPECT_EQ(notices.takeFirst().at(0).toString(), "Quiet Otter unblocked.");
  EXPECT_TRUE(logic->blocked().empty());
  for (const auto& c : logic->contacts()) EXPECT_FALSE(c.isFavourite);
}

TEST_F(ContactsLogicTest, LabelsSetAndCleared) {
  runTask(logic->setLabel(kBen, QStringLiteral("  Ben from the co-op ")));
  auto ben = *runTask(ContactsDb::getContact(kBen));
  EXPECT_EQ(ContactsLogic::displayLabel(ben), "Ben from the co-op");
  // A label of spaces is trimmed to nothing and stored as no label, which brings the nickname
  // back. The contact is a copy, so it is read again after each change.
  runTask(logic->setLabel(kBen, QStringLiteral("   ")));
  ben = *runTask(ContactsDb::getContact(kBen));
  EXPECT_FALSE(ben.customLabel);
  EXPECT_EQ(ContactsLogic::displayLabel(ben), "Quiet Otter");
  EXPECT_EQ(ContactsLogic::initial(QString()), "?");
  EXPECT_EQ(ContactsLogic::initial(QStringLiteral("otter")), "O");
}

TEST_F(ContactsLogicTest, AddingByIdChecksOnlyItsForm) {
  QSignalSpy notices(logic.get(), &ContactsLogic::notice);
  EXPECT_FALSE(runTask(logic->addContact(QStringLiteral("MOX-123"))));
  ASSERT_EQ(notices.count(), 1);
  EXPECT_EQ(notices.at(0).at(0).toString(), MessagesLogic::kInvalidId);

  const QString dee = QStringLiteral("MOX-DDDDDDDDDDDDDDDD");
  // Surrounding spaces are dropped and the letters raised to capitals before the form is checked.
  // Nobody has told us this citizen's name, so the nickname is the fallback derived from the ID.
  EXPECT_TRUE(runTask(logic->addContact(QStringLiteral("  mox-dddddddddddddddd "))));
  EXPECT_EQ(logic->contacts().front().quendalId, dee);  // the most recent
  EXPECT_EQ(logic->contacts().front().nickname, sdk::PalmNameEngine::fallbackName(dee));

  // Adding a blocked citizen again leaves it blocked.
  runTask(logic->block(*runTask(ContactsDb::getContact(kCia))));
  // Reports success although the contact stays blocked: adding does not lift a block.
  EXPECT_TRUE(runTask(logic->addContact(kCia)));
  EXPECT_EQ(idsOf(logic->blocked()), QStringList{kCia});
  EXPECT_FALSE(idsOf(logic->contacts()).contains(kCia));

  runTask(logic->remove(dee));
  EXPECT_FALSE(idsOf(logic->contacts()).contains(dee));
}

TEST(ContactsRules, LastContactTime) {
  constexpr qint64 now = 1'750'000'000'000;
  // Units round down: 30 seconds are 0m and 3,599 seconds are 59m. Exactly 3,600 seconds turn into
  // 1h, and 24 hours into 1d.
  EXPECT_EQ(ContactsLogic::relativeTime(now - 30'000, now), "0m ago");
  EXPECT_EQ(ContactsLogic::relativeTime(now - 3'599'000, now), "59m ago");
  EXPECT_EQ(ContactsLogic::relativeTime(now - 3'600'000, now), "1h ago");
  EXPECT_EQ(ContactsLogic::relativeTime(now - 86'400'000, now), "1d ago");
}

}  // namespace
}  // namespace mox::screens
