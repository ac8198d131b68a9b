// Payment requests: ids, links both ways, and the stored list (create, paid, expired, cap).

#include <QRegularExpression>

#include <gtest/gtest.h>

#include "wallet/payment_request_store.h"
#include "platform/preferences.h"
#include "wallet_fixture.h"

namespace mox::sdk {

// The id that create() derives from its clock, for a given time.
struct PaymentRequestStoreTestAccess {
  // Gives tests the id for a chosen time, so they need not repeat the formula in their
  // expectations.
  static QString idAt(qint64 ms) { return PaymentRequestStore::_idAt(ms); }
};

namespace {

using mox::json::Json;
using mox::testing::runTask;
using testing::kNow;
using testing::kOwnId;

TEST(PaymentRequestIdTest, IdPattern) {
  // The suffixes fit the time * 1337 modulo 65535, written as four hex digits. For 1000 that is
  // 1,337,000 mod 65,535 = 26,300, or 66bc. A time of 65535 leaves 0, and a time of 1 gives 1337,
  // or 0539, so short values are padded with zeros.
  EXPECT_EQ(PaymentRequestStoreTestAccess::idAt(1000), QStringLiteral("REQ-1000-66bc"));
  EXPECT_EQ(PaymentRequestStoreTestAccess::idAt(65535), QStringLiteral("REQ-65535-0000"));
  EXPECT_EQ(PaymentRequestStoreTestAccess::idAt(1), QStringLiteral("REQ-1-0539"));
  const QRegularExpression pattern(QStringLiteral("^REQ-[0-9]+-[0-9a-f]{4}$"));
  EXPECT_TRUE(pattern.match(PaymentRequestStore::generateId()).hasMatch());
}

// A request with fixed id and times, so the links can be compared as whole texts. The lifetime is
// 2,592,000,000 ms, or 30 days, which puts the expiry at 2592001000.
PaymentRequest sample(qint64 amount, QString memo) {
  PaymentRequest request;
  request.requestId = QStringLiteral("REQ-1000-66bc");
  request.requesterId = QStringLiteral("MOX-AB12-CD34");
  request.amountSeeds = amount;
  request.memo = std::move(memo);
  request.createdAt = 1000;
  request.expiresAt = 1000 + PaymentRequest::kLifetimeMs;
  return request;
}

TEST(PaymentRequestLinkTest, LinksAreBuiltInParameterOrder) {
  // An amount of 0 and an empty memo are left out of the link altogether, rather than sent as
  // empty parameters.
  EXPECT_EQ(sample(0, {}).toLink(),
            QStringLiteral("moxreq://MOX-AB12-CD34?req=REQ-1000-66bc&expires=2592001000"));
  EXPECT_EQ(sample(2500000, QStringLiteral("rent & food")).toLink(),
            QStringLiteral("moxreq://MOX-AB12-CD34?amount=2500000&memo=rent%20%26%20food"
                           "&req=REQ-1000-66bc&expires=2592001000"));
  // Only letters, digits and -_.!~*'() pass unencoded; other text goes out as UTF-8 bytes.
  EXPECT_EQ(
      sample(0, QStringLiteral("a-b_c.d!e~f*g'h(i)j+k=l?m/n#\u00E9")).toLink(),
      QStringLiteral("moxreq://MOX-AB12-CD34?memo=a-b_c.d!e~f*g'h(i)j%2Bk%3Dl%3Fm%2Fn%23%C3%A9"
                     "&req=REQ-1000-66bc&expires=2592001000"));
}

TEST(PaymentRequestLinkTest, ParsedLinksRoundTrip) {
  // The memo holds the characters most likely to break a link: & would end the parameter, and a
  // bare + reads back as a space. They survive because toLink() encodes them.
  const auto request = sample(2500000, QStringLiteral("rent & food + 100% \u00E9"));
  const Json parsed = PaymentRequestStore::parseLink(request.toLink());
  EXPECT_EQ(parsed["quendal_id"], "MOX-AB12-CD34");
  // Parsed values stay text, numbers included, so a caller that wants an amount has to convert it.
  EXPECT_EQ(parsed["amount"], "2500000");
  EXPECT_EQ(parsed["memo"], "rent & food + 100% \u00E9");
  EXPECT_EQ(parsed["req"], "REQ-1000-66bc");
  EXPECT_EQ(parsed["expires"], "2592001000");
}

TEST(PaymentRequestLinkTest, ParsingIsLenientAboutCaseAndAbsentParameters) {
  // The scheme matches in any case and the id is raised to upper case. Parameters that are absent
  // still appear, as null, so every recognised link has the same five keys.
  const Json parsed =
      PaymentRequestStore::parseLink(QStringLiteral("MOXREQ://mox-ab12-cd34?req=R1"));
  EXPECT_EQ(
      parsed.dump(),
      R"({"quendal_id":"MOX-AB12-CD34","amount":null,"memo":null,"req":"R1","expires":null})");
  const Json bare = PaymentRequestStore::parseLink(QStringLiteral("moxreq://MOX-AB12-CD34"));
  EXPECT_EQ(bare["quendal_id"], "MOX-AB12-CD34");
  EXPECT_TRUE(bare["req"].is_null());
  // The plus sign is read as a space, as in web forms, though toLink() itself writes spaces as
  // %20.
  EXPECT_EQ(PaymentRequestStore::parseLink(QStringLiteral("moxreq://X?memo=a+b"))["memo"], "a b");
  // Anything that is not such a link gives an empty object without even the null keys, so the
  // caller can tell it from a link with nothing in it.
  for (const char* other : {"moxid://MOX-AB12-CD34", "not a link at all", "", "http://x?req=1"}) {
    EXPECT_EQ(PaymentRequestStore::parseLink(QString::fromUtf8(other)), Json::object()) << other;
  }
}

class PaymentRequestStoreTest : public testing::WalletFixture {
 protected:
  std::vector<PaymentRequest> load() { return runTask(PaymentRequestStore::load()); }
};

TEST_F(PaymentRequestStoreTest, CreateMarkPaidAndDelete) {
  const auto first =
      runTask(PaymentRequestStore::create(5'000'000, QStringLiteral("lunch"), kOwnId));
  EXPECT_TRUE(first.isPending());
  EXPECT_EQ(first.createdAt, kNow);
  EXPECT_EQ(first.expiresAt, kNow + 2'592'000'000);
  EXPECT_EQ(first.requestId, PaymentRequestStoreTestAccess::idAt(kNow));
  // Ids come from the clock, so a second request in the same millisecond would share the first
  // one's id, and markPaid() and deleteRequest() go by id.
  advanceClock(1);
  const auto second = runTask(PaymentRequestStore::create(0, {}, kOwnId));

  advanceClock(10);
  runTask(PaymentRequestStore::markPaid(first.requestId, QStringLiteral("MOX-PAYER")));
  auto list = load();
  ASSERT_EQ(list.size(), 2u);
  // New requests go to the front, so the first one created is now at index 1. Marking it paid did
  // not move it.
  EXPECT_EQ(list[0].requestId, second.requestId);
  EXPECT_TRUE(list[1].isPaid());
  EXPECT_EQ(list[1].payerId, QStringLiteral("MOX-PAYER"));
  // The clock moved by 1 and then by 10 since the first request was created.
  EXPECT_EQ(list[1].paidAt, kNow + 11);
  EXPECT_EQ(list[1].memo, QStringLiteral("lunch"));

  runTask(PaymentRequestStore::deleteRequest(second.requestId));
  list = load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].requestId, first.requestId);
}

TEST_F(PaymentRequestStoreTest, PendingRequestsExpireOnLoadAndAreStoredSoOnTheNextWrite) {
  const auto request = runTask(PaymentRequestStore::create(1, {}, kOwnId));
  // One millisecond past the lifetime, so the request has clearly run out.
  advanceClock(PaymentRequest::kLifetimeMs + 1);
  auto list = load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].status, QStringLiteral("expired"));
  EXPECT_TRUE(list[0].isExpired());
  // Reads the raw preference, because load() would apply the expiry itself and hide what is really
  // stored.
  const auto storedText = [] {
    return platform::Preferences::getString(PaymentRequestStore::kPreferenceKey);
  };
  // Loading changed the returned copy alone; the stored text still says pending.
  EXPECT_TRUE(storedText().contains(QStringLiteral("\"status\":\"pending\"")));

  // markPaid of an unknown id still writes the list back, with the expiry now stored.
  runTask(PaymentRequestStore::markPaid(QStringLiteral("REQ-unknown"), QStringLiteral("X")));
  EXPECT_TRUE(storedText().contains(QStringLiteral("\"status\":\"expired\"")));
  EXPECT_EQ(load()[0].requestId, request.requestId);
}

TEST_F(PaymentRequestStoreTest, PaidRequestsStayPaidPastTheirExpiry) {
  const auto request = runTask(PaymentRequestStore::create(1, {}, kOwnId));
  runTask(PaymentRequestStore::markPaid(request.requestId, QStringLiteral("P")));
  // Expiry touches pending requests alone, so a payment made in time keeps its status however late
  // the list is read.
  advanceClock(PaymentRequest::kLifetimeMs + 1);
  EXPECT_EQ(load()[0].status, QStringLiteral("paid"));
}

TEST_F(PaymentRequestStoreTest, TheListKeepsTheNewest100) {
  QString oldest;
  // Amounts run from 1 to 101, so they tell the entries apart. With 101 requests and a cap of 100,
  // the one with amount 1 drops off the end and 2 becomes the last.
  for (int i = 0; i < 101; ++i) {
    const auto request = runTask(PaymentRequestStore::create(i + 1, {}, kOwnId));
    if (i == 0) oldest = request.requestId;
    // A step of the clock gives each request an id of its own; the check on the oldest id relies
    // on that.
    advanceClock(1);
  }
  const auto list = load();
  ASSERT_EQ(list.size(), 100u);
  EXPECT_EQ(list.front().amountSeeds, 101);
  EXPECT_EQ(list.back().amountSeeds, 2);
  for (const auto& request : list) EXPECT_NE(request.requestId, oldest);
}

TEST_F(PaymentRequestStoreTest, AWronglyTypedFieldMakesTheListUnreadable) {
  // Text where a number belongs costs the whole list, not just the one entry, and load() answers
  // with an empty list instead of throwing.
  platform::Preferences::setString(
      PaymentRequestStore::kPreferenceKey,
      QStringLiteral(R"([{"request_id":"REQ-1-0539","amount_seeds":"5"}])"));
  EXPECT_TRUE(load().empty());
  // A fraction is still a number, so this list is readable and 7.9 is cut to 7, not rounded to 8.
  platform::Preferences::setString(PaymentRequestStore::kPreferenceKey,
                                   QStringLiteral(R"([{"request_id":"R","amount_seeds":7.9}])"));
  const auto list = load();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].amountSeeds, 7);
  EXPECT_EQ(list[0].status, QStringLiteral("expired"));  // absent status, expires_at 0
  // fromMap() alone reads a missing status as pending. It is load() that compares the expiry with
  // the clock, which is why the entry above came out as expired.
  EXPECT_EQ(PaymentRequest::fromMap(Json::object()).status, QStringLiteral("pending"));
}

}  // namespace
}  // namespace mox::sdk
