// The exchange command's requests as a scripted node sees them (members, their order, what is
// left out), and a node that never answers a listing command.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "fakenode/fake_node.h"
#include "keys/key_manager.h"
#include "mox_cli/mox_cli.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "support/qt_coro_test.h"

namespace mox::cli {

// Runs the exchange command against a scripted node and checks both the requests that reach the
// node and what the command prints. The fixture first puts a fresh wallet in place and teaches the
// node its replies; each test then passes a command line to exchange(), which returns the exit
// code and the captured output, and reads the request back from the node by its type.
// MoxCLITestAccess is the way in to the command, which is otherwise reached through a whole run.
// The node's record outlasts a single command, so the loops clear it before each run.
struct MoxCLITestAccess {
  // The exchange command alone, without the PIN check and start-up of a whole run.
  static QCoro::Task<int> cmdExchange(MoxCLI& cli, Args args, bool json) {
    return cli._cmdExchange(std::move(args), json);
  }
};

namespace {

using json::Json;

// Keeps the object's own iteration order. The order expected below is not alphabetical, so the
// comparison also shows that members stay in the order they were added.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

struct Outcome {
  // Neither 0 nor 1, the codes the tests expect, so an outcome that was never filled in cannot
  // pass for a result.
  int code = -1;
  std::string out;
  std::string err;
};

class CliExchangeRequests : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    // In place before any key is stored, so the test's keys go to memory.
    _store = std::make_unique<platform::ScopedSecureStore>(
        std::make_shared<platform::MemorySecureStore>());
    const auto words = ids::Bip39::entropyToMnemonic(crypto::randomBytes(16));
    std::vector<std::string> list;
    // Splits at single spaces. After the last word find returns npos, substr clips the oversized
    // length to the end of the text, and the loop stops before the wrapped start is used.
    for (std::size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
      end = words.find(' ', start);
      list.push_back(words.substr(start, end - start));
    }
    // Derived from the same words as the stored key, so the tests can compare the ids in requests
    // with it.
    ownId = ids::Bip39::mnemonicToQuendalId(list);
    mox::testing::runTask(sdk::KeyManager::storeRestoredKeys(
        QString::fromStdString(ids::Bip39::mnemonicToMasterKeyHash(list)),
        QString::fromStdString(ownId)));
    platform::Preferences::setString(QStringLiteral("quendal_id"), QString::fromStdString(ownId));
    _node = std::make_unique<fakenode::ScriptedNode>();
    // The command makes up its own order id, so the reply takes it from the request instead of
    // naming a fixed one.
    node().reply("EXCHANGE_LIST_ORDER", "EXCHANGE_ORDER_LISTED", [](const Json& request) {
      return fakenode::echo(request, {"order_id"}, Json{{"success", true}});
    });
    node().reply("EXCHANGE_FILL_ORDER", "EXCHANGE_ORDER_FILLED", [](const Json& request) {
      return fakenode::echo(request, {"order_id"}, Json{{"success", true}});
    });
    node().reply("EXCHANGE_CHAT_SEND", "EXCHANGE_CHAT_SEND_RESULT", [](const Json& request) {
      return fakenode::echo(request, {"order_id"}, Json{{"success", true}, {"msg_id", "XMSG-1"}});
    });
  }
  void TearDown() override {
    // Taken down in the reverse order of SetUp, the application data last.
    _node.reset();
    _store.reset();
    AppDataFixture::TearDown();
  }

  Outcome exchange(QStringList words) {
    words.prepend(QStringLiteral("exchange"));
    // Added after the caller's words, so in chat-send the option follows the message operands and
    // must not end up in the text.
    words << QStringLiteral("--node") << QStringLiteral("wss://") + node().hostPort();
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    Outcome outcome;
    MoxCLI cli(services());
    outcome.code = mox::testing::runTask(
        MoxCLITestAccess::cmdExchange(cli, parseArguments(words), false), std::chrono::seconds(30));
    // Both captures are collected before returning: googletest allows one capture per stream at a
    // time, and the next call starts new ones.
    outcome.out = ::testing::internal::GetCapturedStdout();
    outcome.err = ::testing::internal::GetCapturedStderr();
    return outcome;
  }

  // Made once the test's application object exists.
  fakenode::ScriptedNode& node() { return *_node; }
  std::string ownId;

 private:
  std::unique_ptr<fakenode::ScriptedNode> _node;
  std::unique_ptr<platform::ScopedSecureStore> _store;
};

TEST_F(CliExchangeRequests, AListingNamesItsPriceCurrencyAndExpiry) {
  struct Case {
    QStringList words;
    Json price;
    const char* currency;
    std::int64_t seeds;
    std::int64_t hours;
  };
  // Amounts travel in seeds, 1,000,000 to one MOX: 5 gives 5,000,000, while 0.0000005 is half a
  // seed and is sent as 1. A missing or unreadable price becomes 0.0 with currency OTC; a price
  // without a currency is in USD. Expiry defaults to 168 hours, and 2 days give 48.
  const std::vector<Case> cases{
      {{"--amount", "5", "--memo", "OTC", "--payment", "Bank transfer"},
       0.0,
       "OTC",
       5'000'000,
       168},
      {{"--amount", "5", "--price", "120"}, 120.0, "USD", 5'000'000, 168},
      {{"--amount", "5", "--price", "120", "--currency", "EUR"}, 120.0, "EUR", 5'000'000, 168},
      {{"--amount", "0.0000005", "--price", "abc", "--days", "2"}, 0.0, "OTC", 1, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.join(' ').toStdString());
    node().forget();
    const auto result = exchange(QStringList{QStringLiteral("create")} + c.words);
    EXPECT_EQ(result.code, 0) << result.err;
    const auto request = node().lastOf("EXCHANGE_LIST_ORDER");
    ASSERT_TRUE(request);
    // The listing's own members in their order; the envelope's follow them.
    const auto keys = keysOf(*request);
    // An assertion that ends the test, because begin() + 9 below is only valid with at least nine
    // keys.
    ASSERT_GE(keys.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 9),
              (std::vector<std::string>{"type", "quendal_id", "order_id", "mox_amount",
                                        "price_per_mox", "memo", "expires_in_hours",
                                        "currency_code", "payment_method"}));
    EXPECT_EQ((*request)["type"], "EXCHANGE_LIST_ORDER");
    EXPECT_EQ((*request)["quendal_id"], ownId);
    EXPECT_EQ((*request)["mox_amount"], c.seeds);
    EXPECT_EQ((*request)["price_per_mox"], c.price);
    EXPECT_EQ((*request)["currency_code"], c.currency);
    EXPECT_EQ((*request)["expires_in_hours"], c.hours);
    const auto orderId = json::getString(*request, "order_id");
    EXPECT_TRUE(orderId.starts_with("ORD-") && orderId.ends_with("-cli")) << orderId;
    // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
    // escrowed figure open.
    EXPECT_EQ(result.out.rfind("ok  order=" + orderId + "  escrowed=", 0), 0u) << result.out;
  }
}

TEST_F(CliExchangeRequests, AFillSendsAnAgreedPriceOnlyAboveZeroAndChatTextIsTheOperands) {
  // A null Json stands for a member that must be absent. "abc" is no number and "0" is not above
  // zero, so both are left out, yet the fill still succeeds.
  for (const auto& [agreed, sent] :
       std::vector<std::pair<QString, Json>>{{QStringLiteral("abc"), Json()},
                                             {QStringLiteral("0"), Json()},
                                             {QStringLiteral("120.5"), Json(120.5)}}) {
    node().forget();
    EXPECT_EQ(exchange({"fill", "--order", "ORD-1", "--agreed", agreed}).code, 0);
    const auto request = node().lastOf("EXCHANGE_FILL_ORDER");
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["buyer_quendal_id"], ownId);
    if (sent.is_null()) {
      EXPECT_FALSE(request->contains("agreed_price_per_mox")) << agreed.toStdString();
    } else {
      EXPECT_EQ((*request)["agreed_price_per_mox"], sent);
    }
  }
  const auto sent =
      exchange({"chat-send", "--order", "ORD-1", "--to", "MOX-5E5F0A7C9B3D2E10", "hello", "there"});
  EXPECT_EQ(sent.out, "sent\n");
  const auto request = node().lastOf("EXCHANGE_CHAT_SEND");
  ASSERT_TRUE(request);
  EXPECT_EQ((*request)["content"], "hello there");
  EXPECT_EQ((*request)["from_id"], ownId);
}

TEST_F(CliExchangeRequests, ASilentNodeIsAFailureNotAnEmptyList) {
  // SetUp scripts no reply for this request, so the command has to give up by itself, within the
  // limit exchange() sets.
  const auto result = exchange({"orders"});
  EXPECT_EQ(result.code, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "error: orders failed: no response\n");
}

}  // namespace
}  // namespace mox::cli
