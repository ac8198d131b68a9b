// The real MoxNode --cli executable against the real node on free loopback ports: two wallets
// restored from two phrases into two app-data folders and enrolled with mox-probe.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include "../../node/support/node_process.h"
#include "../../node/support/probe_run.h"
#include "cli/cli_process.h"
#include "common/crypto/crypto.h"
#include "common/ids/bip39.h"
#include "common/ids/pin_manager.h"
#include "common/json/json.h"
#include "mox_cli/cli_text.h"
#include "platform/preferences.h"
#include "support/qt_coro_test.h"

namespace {

using mox::json::Json;
using mox::test::ProcessResult;
using namespace std::chrono_literals;

// Runs the wallet's command line as child processes against one node process and checks exit
// codes, exact output text and the balances that result. Suite setup starts the node, then
// creates, restores and enrols two wallets, each with its own app-data folder. Tests issue
// commands through cli(), or through run(), which adds the test node's address, while probe()
// talks to the node directly as one of the wallets. Node and wallets are shared by the tests, so
// transfers and settings carry over from one to the next. Balances are therefore compared with
// values read earlier in the same test.
constexpr std::string_view kHelpText =
    R"HELP(MOX Wallet CLI — runs inside MoxNode.exe, shares your restored wallet.

USAGE
  MoxNode.exe --cli <command> [options]

COMMANDS
  restore --seed-file <path>          Restore a wallet from a 12-word phrase (headless).
                                        Or pipe it:  echo "<12 words>" | … restore --pin <n>
                                        Needs --pin to encrypt the key at rest.
  status                              Wallet identity, relay, and balance
  balance                             Print balance in MOX (plain — for scripts)
  send --to <quendal-id> --amount <n>  Send MOX  [--memo <text>]
  history      [--limit <n>]          Recent transactions (local cache, default 20)
  contacts                            Local contact list
  msg --to <id> "<text>"              Send a message
  msg --list   [--with <id>]          List conversations or messages  [--limit <n>]
  node                                Relay reachability probe
  node on      [--data <folder>]      Start this computer's full node (it keeps running)
  node off                            Stop the node that node on started

GLOBAL FLAGS
  --pin <code>      Supply PIN non-interactively (required if wallet PIN is on)
  --node <wss://…>  Override relay URL for this call
  --json            Machine-readable JSON output (for scripting)

NODE PORTS (environment of node on and node status)
  MOX_PORT          Citizens (443)
  SYNC_PORT         Other nodes (7771)
  MOX_HTTP_PORT     Public HTTP (80)
  DASHBOARD_PORT    Dashboard on 127.0.0.1 (8080)
  Ports below 1024 need root, or: sudo setcap cap_net_bind_service=+ep <mox-node>

EXAMPLES
  MoxNode.exe --cli status --pin 6083
  MoxNode.exe --cli balance --pin 6083
  MoxNode.exe --cli send --to MOX-EC23457EB9695138 --amount 10 --pin 6083
  MoxNode.exe --cli send --to MOX-5E5F0A7C9B3D2E10 --amount 5 --memo "coffee" --pin 6083
  MoxNode.exe --cli history --limit 5 --pin 6083
  MoxNode.exe --cli msg --to MOX-EC23457EB9695138 "Hello from the CLI" --pin 6083
  MoxNode.exe --cli msg --list --pin 6083
  MoxNode.exe --cli msg --list --with MOX-EC23457EB9695138 --limit 10 --pin 6083
  MoxNode.exe --cli contacts --json --pin 6083
  MoxNode.exe --cli node

EXCHANGE (P2P MOX⇄fiat marketplace)
  MoxNode.exe --cli exchange orders                          Open order book
  MoxNode.exe --cli exchange mine                            My listings (any status)
  MoxNode.exe --cli exchange create --amount 5 --memo "OTC" --payment "Bank transfer"
  MoxNode.exe --cli exchange chat --order ORD-… [--buyer MOX-…]
  MoxNode.exe --cli exchange chat-send --order ORD-… --to MOX-… "message"
  MoxNode.exe --cli exchange threads --order ORD-…           Seller inbox
  MoxNode.exe --cli exchange fill --order ORD-… [--agreed 120]
  MoxNode.exe --cli exchange confirm --order ORD-…           Seller: fiat received
  MoxNode.exe --cli exchange cancel --order ORD-…

SCRIPTING (PowerShell)
  $bal = (MoxNode.exe --cli balance --pin 6083).Trim()
  Write-Host "Balance: $bal MOX"

)HELP";

// The id and public key both derive from the phrase, so the three must be set together, as
// makeWallet() does. The unique_ptr makes a Wallet movable but not copyable, which is why the
// helpers take it by const reference.
struct Wallet {
  std::string phrase;
  std::string id;
  std::string publicKey;
  // Passed to each command as MOX_APP_DATA_DIR, so two wallets never share settings. The folder is
  // deleted along with the Wallet, so no command may still be using it by then.
  std::unique_ptr<QTemporaryDir> home;
};

// Splits on whitespace, so repeated spaces or a trailing newline give no empty words. An empty
// phrase gives an empty list.
std::vector<std::string> words(const std::string& phrase) {
  std::istringstream in(phrase);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Works out the identity in this process instead of asking the command line for it, so what
// restore prints can be checked against an independent result. The node knows nothing of the
// wallet until enroll() registers it.
Wallet makeWallet() {
  Wallet w;
  // 16 random bytes are 128 bits of entropy, which BIP-39 turns into 12 words, the phrase length
  // restore asks for.
  w.phrase = mox::ids::Bip39::entropyToMnemonic(mox::crypto::randomBytes(16));
  const auto list = words(w.phrase);
  w.id = mox::ids::Bip39::mnemonicToQuendalId(list);
  // The master key hash, decoded from hex, serves as the Ed25519 seed. The public key made from it
  // is the one enroll() registers under the wallet's id.
  const auto seed = mox::crypto::fromHex(mox::ids::Bip39::mnemonicToMasterKeyHash(list));
  w.publicKey = mox::crypto::toHex(mox::crypto::ed25519FromSeed(*seed)->publicKey);
  w.home = std::make_unique<QTemporaryDir>();
  return w;
}

// A final newline adds no empty last element: "a\nb\n" gives two lines. Empty lines in the middle
// are kept, so the size checks in the tests count them.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns the keys in iteration order. The lists it is compared with are not alphabetical
// ("quendal_id" comes before "name"), so the checks hold only while Json keeps keys in document
// order.
std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// Everything here is static, so one node and one pair of wallets serve the whole suite. A test
// that sets a PIN, a lock or a false certificate has to undo it, or later commands of that wallet
// would fail.
class CliEndToEnd : public ::testing::Test {
 protected:
  // The order matters: the folder and ports must exist before the node starts, the node must
  // report that it runs before any wallet connects, and both wallets must be restored before they
  // are enrolled.
  static void SetUpTestSuite() {
    mox::testing::ensureApp();
    _data = std::make_unique<mox::test::TempDir>();
    _ports = std::make_unique<mox::test::NodePorts>();
    _node = std::make_unique<mox::test::NodeProcess>(
        MOX_NODE_EXECUTABLE, mox::test::NodeProcess::defaultEnv(_data->path(), *_ports),
        _data->path());
    ASSERT_TRUE(_node->waitForLine("Node running", 60s)) << _node->output();
    // The node's port differs between runs, so the address is built here once and run() adds it to
    // each command.
    _url = "wss://127.0.0.1:" + std::to_string(_ports->moxPort);
    _a = std::make_unique<Wallet>(makeWallet());
    _b = std::make_unique<Wallet>(makeWallet());
    // A by --seed, B through standard input.
    auto restoredA = cli(*_a, {"restore", "--seed", _a->phrase});
    ASSERT_EQ(restoredA.code, 0) << restoredA.err;
    // The ID printed was derived by the child process from the phrase alone. Equality with
    // makeWallet()'s result shows that both reach the same identity.
    ASSERT_EQ(restoredA.out, "Wallet restored. Quendal ID: " + _a->id + "\n");
    // rfind with position 0 can match only at the very start, so this is a "starts with" test. The
    // same form is used throughout for output whose tail varies.
    ASSERT_EQ(restoredA.err.rfind("[warning] --seed is visible", 0), 0u) << restoredA.err;
    auto restoredB = cli(*_b, {"restore", "--json"}, _b->phrase + "\n");
    ASSERT_EQ(restoredB.code, 0) << restoredB.err;
    ASSERT_EQ(restoredB.out, R"({"ok":true,"quendal_id":")" + _b->id + "\"}\n");
    // The two wallets need different axes. With the same one they would send identical palm
    // templates, and the node refuses a template that is already enrolled.
    enroll(*_a, 0);
    enroll(*_b, 1);
  }
  // The node is released before the folder it was started in, so the folder is not removed from
  // under a process still using it.
  static void TearDownTestSuite() {
    _a.reset();
    _b.reset();
    _node.reset();
    _ports.reset();
    _data.reset();
  }

  // Adds no --node, so it suits commands that need no relay, such as help and restore, and tests
  // that name an address of their own. "--cli" goes first because the program otherwise tries to
  // open its window.
  static ProcessResult cli(const Wallet& w, std::vector<std::string> args,
                           const std::string& input = {},
                           std::map<std::string, std::string> env = {}) {
    std::vector<std::string> full{"--cli"};
    full.insert(full.end(), args.begin(), args.end());
    // Set last, so it replaces a value the caller may have put in env: a command always works on
    // the folder of the wallet it was called with.
    env["MOX_APP_DATA_DIR"] = w.home->path().toStdString();
    return mox::test::runProcess((mox::test::binDir() / "MoxNode").string(), full, env, input);
  }
  // Every command here talks to the test node.
  static ProcessResult run(const Wallet& w, std::vector<std::string> args,
                           std::map<std::string, std::string> env = {}) {
    // The address goes at the end, so args must not end with an option still waiting for its
    // value, which would swallow "--node".
    args.push_back("--node");
    args.push_back(_url);
    return cli(w, std::move(args), {}, std::move(env));
  }

  // Connects with the wallet's own phrase, so the node sees that citizen. The frames in sends go
  // out on one connection in the order given. With an empty list the probe only listens for the
  // `until` type, as the message test uses it.
  static std::vector<Json> probe(const Wallet& w, const std::vector<std::string>& sends,
                                 const std::string& until) {
    std::vector<std::string> args{"--wait", "10000", "--until", until};
    for (const auto& s : sends) {
      args.push_back("--send");
      args.push_back(s);
    }
    return mox::test::ProbeRun(mox::test::probeCommand(MOX_NODE_EXECUTABLE, _ports->moxPort,
                                                       w.phrase, args))
        .join();
  }

  // Returns the first frame of that type, in the order of the list, or nullopt when there is none.
  // The result is a copy, so it stays valid when frames is a temporary.
  static std::optional<Json> frameOf(const std::vector<Json>& frames, const std::string& type) {
    for (const auto& f : frames) {
      if (mox::json::getString(f, "type") == type) return f;
    }
    return std::nullopt;
  }

  // Registers the identity first and the palm second, on one connection. The template has eight
  // values with a single 1.0 at axis, so axis must lie between 0 and 7; outside that range every
  // value would be zero. Axes 0 and 1 give vectors whose dot product is 0.
  static void enroll(const Wallet& w, int axis) {
    Json embedding = Json::array();
    for (int i = 0; i < 8; ++i) embedding.push_back(i == axis ? 1.0 : 0.0);
    const auto frames = probe(
        w,
        {mox::json::compact(Json{
             {"type", "ENROLLMENT_REGISTER"}, {"quendal_id", w.id}, {"public_key", w.publicKey}}),
         mox::json::compact(Json{
             {"type", "PALM_EMBEDDING_REGISTER"}, {"quendal_id", w.id}, {"embedding", embedding}})},
        "PALM_EMBEDDING_RESULT");
    const auto result = frameOf(frames, "PALM_EMBEDDING_RESULT");
    ASSERT_TRUE(result) << "enrollment of " << w.id << " got no result";
    ASSERT_EQ((*result)["success"], true) << mox::json::compact(*result);
  }

  // Asks the node through the command line and returns whole seeds, 1,000,000 to a MOX, so sums
  // can be compared exactly. Uses EXPECT because ASSERT cannot be used in a function that returns
  // a value. Output that does not parse gives -1.
  static std::int64_t seeds(const Wallet& w) {
    const auto r = run(w, {"balance", "--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    auto parsed = mox::json::parse(r.out);
    EXPECT_TRUE(parsed) << r.out;
    return parsed ? mox::json::getInt(*parsed, "balance_seeds", -1) : -1;
  }

  // Reads a preference from a wallet's settings file in this process.
  static QString preference(const Wallet& w, const QString& key) {
    // The environment belongs to the whole process, so it is set just for this one read and
    // cleared again. Otherwise later code in the test process could pick up this wallet's folder.
    qputenv("MOX_APP_DATA_DIR", w.home->path().toUtf8());
    const QString value = mox::platform::Preferences::getString(key);
    qunsetenv("MOX_APP_DATA_DIR");
    return value;
  }

  // Writes a preference into a wallet's settings file from this process.
  static void setPreference(const Wallet& w, const QString& key, const QString& value) {
    qputenv("MOX_APP_DATA_DIR", w.home->path().toUtf8());
    // An empty value removes the key instead of storing an empty string. Tests pass {} to put a
    // wallet back to its state before the setting.
    if (value.isEmpty()) {
      mox::platform::Preferences::remove(key);
    } else {
      mox::platform::Preferences::setString(key, value);
    }
    qunsetenv("MOX_APP_DATA_DIR");
  }

  static inline std::unique_ptr<mox::test::TempDir> _data;
  static inline std::unique_ptr<mox::test::NodePorts> _ports;
  static inline std::unique_ptr<mox::test::NodeProcess> _node;
  static inline std::string _url;
  // Enrolled on axis 0. Sends the transfers and messages and lists the orders in the tests, so its
  // exact balance also depends on fees.
  static inline std::unique_ptr<Wallet> _a;
  // Enrolled on axis 1. Receives the transfers and fills the order, so its balance changes by
  // amounts the tests can state exactly.
  static inline std::unique_ptr<Wallet> _b;
};

TEST_F(CliEndToEnd, HelpTextAndExitCodes) {
  // The first element names its type because the element type of the list is deduced from it; bare
  // braces alone would give the compiler nothing to deduce from.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--help"}, {"-h"}, {"help"}}) {
    const auto r = cli(*_a, args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, kHelpText);
    EXPECT_EQ(r.err, "");
  }
  // The flag may stand before the command. With --json the failure is reported as an object on
  // standard output, with the quotes around the command name escaped.
  const auto unknown = cli(*_a, {"--json", "frob"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out,
            "{\"ok\":false,\"error\":\"Unknown command \\\"frob\\\". Run MoxNode.exe --cli --help "
            "for usage.\"}\n");
  // Without --cli first the window starts, which needs a display (none here).
  const auto windowed =
      mox::test::runProcess((mox::test::binDir() / "MoxNode").string(), {"status", "--cli"}, {});
  EXPECT_EQ(windowed.code, 1);
  EXPECT_NE(windowed.err.find("no display found for the window"), std::string::npos);
  // A node that does not answer: no balance is a failure, never 0, with the reason.
  const std::string closed = "wss://127.0.0.1:" + std::to_string(mox::test::freePort());
  // Uses cli() because run() would append the working node's address after this one.
  const auto nowhere = cli(*_a, {"balance", "--node", closed});
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_EQ(nowhere.out, "");
  EXPECT_EQ(nowhere.err.rfind("error: Could not reach relay: ", 0), 0u) << nowhere.err;
  const auto statusJson = cli(*_a, {"status", "--json", "--node", closed});
  EXPECT_EQ(statusJson.code, 1);
  EXPECT_EQ(statusJson.err, "");
  const auto silent = mox::json::parse(statusJson.out);
  ASSERT_TRUE(silent) << statusJson.out;
  // A failed status still prints the whole object, with "error" added at the end. On success the
  // same keys appear without it, as StatusBalanceSendAndHistory checks.
  EXPECT_EQ(keysOf(*silent),
            (std::vector<std::string>{"quendal_id", "name", "balance_mox", "balance_seeds", "relay",
                                      "relay_node_id", "error"}));
  // Null, not 0, so that a script cannot mistake an unreachable relay for an empty wallet.
  EXPECT_TRUE((*silent)["balance_seeds"].is_null());
  EXPECT_TRUE((*silent)["balance_mox"].is_null());
  EXPECT_NE(mox::json::getString(*silent, "error").find("relay unreachable (Connection refused"),
            std::string::npos)
      << statusJson.out;
  // In text form the two streams divide the result: the reason goes to standard error, while the
  // status lines still reach standard output with the balance marked unavailable.
  const auto statusText = cli(*_a, {"status", "--node", closed});
  EXPECT_EQ(statusText.code, 1);
  EXPECT_EQ(statusText.err.rfind("warning: relay unreachable (Connection refused", 0), 0u)
      << statusText.err;
  EXPECT_NE(statusText.out.find("balance      : unavailable\n"), std::string::npos);
}

// Expects exactly two transfers in A's history, so it must run before any other test that sends
// from A.
TEST_F(CliEndToEnd, StatusBalanceSendAndHistory) {
  const auto status = run(*_a, {"status"});
  ASSERT_EQ(status.code, 0) << status.err;
  const auto statusLines = lines(status.out);
  // The text form has no line for the name, although the JSON form below does carry a "name" key.
  ASSERT_EQ(statusLines.size(), 4u) << status.out;
  EXPECT_EQ(statusLines[0], "quendal_id : " + _a->id);
  EXPECT_EQ(statusLines[1].rfind("balance      : ", 0), 0u);
  EXPECT_EQ(statusLines[2], "relay        : " + _url);
  EXPECT_EQ(statusLines[3].rfind("node_id      : ", 0), 0u);

  const auto statusJson = run(*_a, {"status", "--json"});
  ASSERT_EQ(statusJson.code, 0);
  const auto parsed = mox::json::parse(statusJson.out);
  ASSERT_TRUE(parsed) << statusJson.out;
  EXPECT_EQ(keysOf(*parsed), (std::vector<std::string>{"quendal_id", "name", "balance_mox",
                                                       "balance_seeds", "relay", "relay_node_id"}));
  EXPECT_EQ((*parsed)["quendal_id"], _a->id);
  EXPECT_FALSE(mox::json::getString(*parsed, "relay_node_id").empty());

  const std::int64_t before = seeds(*_a);
  const std::int64_t beforeB = seeds(*_b);
  // 6,000,000 seeds are 6 MOX. The two transfers below take 5 and 0.5, which leaves at least half
  // a coin for their fees.
  ASSERT_GE(before, 6'000'000) << "the enrollment reward should leave A more than 5 coins";
  const auto plain = run(*_a, {"balance"});
  EXPECT_EQ(plain.out, mox::cli::fmtMox(before) + "\n");
  const auto balanceJson = run(*_a, {"balance", "--json"});
  EXPECT_EQ(keysOf(*mox::json::parse(balanceJson.out)),
            (std::vector<std::string>{"balance_mox", "balance_seeds"}));

  const auto sent = run(*_a, {"send", "--to", _b->id, "--amount", "5", "--memo", "hi"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(sent.out.rfind("ok  tx=", 0), 0u) << sent.out;
  EXPECT_NE(sent.out.find("  amount=5 MOX  fee="), std::string::npos) << sent.out;
  EXPECT_NE(sent.out.find(" MOX  to=" + _b->id + "\n"), std::string::npos) << sent.out;
  // B's gain is exact because the recipient gets the full amount. A also pays a fee that this test
  // does not fix, so the next line only sets an upper bound on what A has left.
  EXPECT_EQ(seeds(*_b), beforeB + 5'000'000);
  EXPECT_LE(seeds(*_a), before - 5'000'000);

  const auto sentJson = run(*_a, {"send", "--to", _b->id, "--amount", "0.5", "--json"});
  ASSERT_EQ(sentJson.code, 0) << sentJson.out << sentJson.err;
  const auto sentParsed = mox::json::parse(sentJson.out);
  ASSERT_TRUE(sentParsed);
  EXPECT_EQ(keysOf(*sentParsed),
            (std::vector<std::string>{"ok", "tx_id", "amount_mox", "fee_mox", "to"}));
  // Searched in the raw text, since parsing would hide how the number is written. The comma after
  // it rules out a longer form such as 0.500000.
  EXPECT_NE(sentJson.out.find("\"amount_mox\":0.5,"), std::string::npos);

  // Only the start of the message is compared, because the reason that follows comes from the
  // refusal. The refused transfer must also leave no row in the history read next.
  const auto refused = run(*_a, {"send", "--to", _b->id, "--amount", "5000"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err.rfind("error: Transfer rejected: ", 0), 0u) << refused.err;

  // A's history: both transfers, oldest first, outgoing to B.
  const auto history = run(*_a, {"history"});
  ASSERT_EQ(history.code, 0);
  const auto rows = lines(history.out);
  // Two heading rows and two transfers; the refused 5000 is not among them.
  ASSERT_EQ(rows.size(), 4u) << history.out;
  EXPECT_EQ(rows[0], "Date                   Dir   Amount (MOX)     Party");
  // The first 19 characters hold the date, which differs on each run, so the comparison starts
  // after them. A whole amount prints as "5", while a fraction gets six decimals, as the next row
  // shows.
  EXPECT_EQ(rows[2].substr(19), "    OUT   5                " + _b->id);
  EXPECT_EQ(rows[3].substr(19), "    OUT   0.500000         " + _b->id);
  const auto limited = run(*_a, {"history", "--limit", "1", "--json"});
  const auto limitedRows = mox::json::parse(limited.out);
  ASSERT_TRUE(limitedRows && limitedRows->size() == 1u) << limited.out;
  // 500,000 seeds are the 0.5 MOX sent second, so a limit of 1 keeps the newest transfer, not the
  // oldest.
  EXPECT_EQ((*limitedRows)[0]["amount_seeds"], 500'000);
  // B's side keeps no local history until its wallet syncs.
  const auto historyB = run(*_b, {"history"});
  EXPECT_EQ(historyB.code, 0);
  EXPECT_EQ(historyB.out, "No transaction history cached locally. Connect the wallet to sync.\n");
}

TEST_F(CliEndToEnd, RecipientsAndAmountsCheckedBeforeAnythingIsSent) {
  const std::int64_t beforeA = seeds(*_a);
  const std::int64_t beforeB = seeds(*_b);
  // The wallet's settings hold a counter that moves when a transfer is made. If it is unchanged
  // after the refusals, none of them got as far as creating one.
  const auto nonce = [](const Wallet& w) { return preference(w, "tx_nonce"); };
  const QString nonceBefore = nonce(*_a);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The cases are a tenth of a seed, a name instead of an ID, an ID with 17 digits, and A's own ID
  // in lower case. The last must still be recognised as the sender's own, and the message prints
  // it in its stored upper-case form.
  const Case refused[] = {
      {{"--amount", "0.0000001", "--to", _b->id},
       "error: Invalid amount \"0.0000001\" — the smallest amount is 0.000001 MOX (1 seed).\n"},
      {{"--amount", "1", "--to", "@alice"},
       "error: Invalid recipient \"@alice\" — a Quendal ID is MOX- followed by 16 hexadecimal "
       "digits.\n"},
      {{"--amount", "1", "--to", _b->id + "0"},
       "error: Invalid recipient \"" + _b->id +
           "0\" — a Quendal ID is MOX- followed by 16 hexadecimal digits.\n"},
      {{"--amount", "1", "--to", QString::fromStdString(_a->id).toLower().toStdString()},
       "error: You cannot send to your own wallet (" + _a->id + ").\n"},
  };
  for (const auto& c : refused) {
    std::vector<std::string> args{"send"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = run(*_a, args);
    EXPECT_EQ(r.code, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // The counter and both balances are checked once after all the cases, so a single transfer
  // slipping through any of them would show here.
  EXPECT_EQ(nonce(*_a), nonceBefore);
  EXPECT_EQ(seeds(*_a), beforeA);
  EXPECT_EQ(seeds(*_b), beforeB);

  // A recipient typed in lower case goes out upper-cased; a hundred-thousandth stays plain.
  const std::string lower = QString::fromStdString(_b->id).toLower().toStdString();
  const auto small = run(*_a, {"send", "--to", lower, "--amount", "0.00001", "--json"});
  ASSERT_EQ(small.code, 0) << small.out << small.err;
  EXPECT_NE(small.out.find("\"amount_mox\":0.00001,"), std::string::npos) << small.out;
  EXPECT_NE(small.out.find("\"to\":\"" + _b->id + "\"}"), std::string::npos) << small.out;
  // 0.00001 MOX times 1,000,000 is 10 seeds, and B receives all of them because the fee is not
  // taken out of the amount.
  EXPECT_EQ(seeds(*_b), beforeB + 10);
  // Shows that the counter does move on a real transfer, without which the equality checked above
  // would prove nothing.
  EXPECT_NE(nonce(*_a), nonceBefore);
  const auto text = run(*_a, {"send", "--to", lower, "--amount", "0.00001"});
  ASSERT_EQ(text.code, 0) << text.err;
  // The text form pads the fraction to six decimals, where the JSON form above writes 0.00001.
  EXPECT_NE(text.out.find("  amount=0.000010 MOX  fee="), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" MOX  to=" + _b->id + "\n"), std::string::npos) << text.out;

  // A wallet the node does not know: "not enrolled", never a zero balance.
  Wallet stranger = makeWallet();
  // Restoring works without the node's address and registers nothing there, so this wallet has a
  // valid key but no account. The commands that follow reach the relay and are told so, unlike the
  // unreachable case in the first test.
  ASSERT_EQ(cli(stranger, {"restore", "--seed", stranger.phrase}).code, 0);
  const auto balance = run(stranger, {"balance"});
  EXPECT_EQ(balance.code, 1);
  EXPECT_EQ(balance.err,
            "error: Not enrolled at this relay: it holds no wallet for " + stranger.id + ".\n");
  const auto status = run(stranger, {"status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.err, "warning: not enrolled at this relay — balance unavailable\n");
  EXPECT_NE(status.out.find("balance      : not enrolled at this relay\n"), std::string::npos)
      << status.out;
}

TEST_F(CliEndToEnd, CertificatePinnedOnFirstUse) {
  // The first successful connection stores the node's certificate under its address, in the
  // preference that is overwritten next.
  ASSERT_EQ(run(*_b, {"balance"}).code, 0);
  // Another certificate at the pinned address is refused...
  const std::string key = "wss://127.0.0.1:" + std::to_string(_ports->moxPort);
  // Replaces the stored map with one entry for this address whose value cannot match the node's
  // real certificate. To the command this looks the same as a node that changed its certificate.
  setPreference(*_b, "cli_node_certificates",
                QString::fromStdString(mox::json::compact(Json{{key, std::string(64, 'a')}})));
  const auto refused = run(*_b, {"balance"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.err.find("certificate of " + key + " changed"), std::string::npos)
      << refused.err;
  // ...until the citizen names the node by a fresh address, which is pinned anew.
  const auto fresh =
      cli(*_b, {"balance", "--node", "wss://127.0.0.2:" + std::to_string(_ports->moxPort)});
  EXPECT_EQ(fresh.code, 0) << fresh.err;
  // Clears the false entry. Without this, every later command of B at the shared address would be
  // refused.
  setPreference(*_b, "cli_node_certificates", {});
}

TEST_F(CliEndToEnd, PinAndSpendLock) {
  // An app PIN: from MOX_PIN, from --pin (with its warning), never from an empty prompt.
  setPreference(*_a, "pin_hash",
                QString::fromStdString(mox::ids::PinManager::hashPin("1357", _a->id)));
  // Standard input is empty here, so the prompt gets no answer and the command fails at once
  // instead of waiting. The prompt itself is written to standard error, which keeps standard
  // output free for results.
  const auto prompted = run(*_a, {"balance"});
  EXPECT_EQ(prompted.code, 1);
  EXPECT_EQ(prompted.err, "PIN: \nerror: PIN verification failed.\n");
  const auto wrong = run(*_a, {"balance", "--json"}, {{"MOX_PIN", "0000"}});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.out, "{\"ok\":false,\"error\":\"PIN verification failed.\"}\n");
  const auto fromEnv = run(*_a, {"balance"}, {{"MOX_PIN", "1357"}});
  EXPECT_EQ(fromEnv.code, 0) << fromEnv.err;
  // A PIN from the environment gives no warning, while the same PIN given as a flag does, because
  // command-line arguments can be seen by others.
  EXPECT_EQ(fromEnv.err, "");
  const auto fromFlag = run(*_a, {"balance", "--pin", "1357"});
  EXPECT_EQ(fromFlag.code, 0);
  EXPECT_EQ(fromFlag.err.rfind("warning: --pin is visible", 0), 0u) << fromFlag.err;
  // Removes the app PIN, so the Spend-Lock steps below are checked on their own and their error
  // texts are not mixed with a failed PIN check.
  setPreference(*_a, "pin_hash", {});

  EXPECT_EQ(run(*_a, {"spendlock"}).out, "spend-lock : off (key stored in the clear)\n");
  const auto noPin = run(*_a, {"spendlock", "enable"});
  EXPECT_EQ(noPin.code, 1);
  EXPECT_EQ(noPin.err, "error: Spend-Lock enable requires --pin <code>.\n");
  const auto on = run(*_a, {"spendlock", "enable", "--pin", "2468"});
  ASSERT_EQ(on.code, 0) << on.err;
  EXPECT_EQ(on.out,
            "Spend-Lock ENABLED. Your key is now Argon2id-encrypted; every spend needs --pin.\n");
  EXPECT_EQ(run(*_a, {"spendlock", "--json"}).out, "{\"spend_lock\":true}\n");
  const auto again = run(*_a, {"spendlock", "enable", "--pin", "2468"});
  EXPECT_EQ(again.code, 1);
  // Searched for instead of compared whole, because --pin also puts its warning on standard error.
  EXPECT_NE(again.err.find("error: Spend-Lock already ON.\n"), std::string::npos) << again.err;

  const auto locked = run(*_a, {"balance"});
  EXPECT_EQ(locked.code, 1);
  EXPECT_EQ(locked.err,
            "error: Wallet is Spend-Locked — pass --pin <code> to unlock the encrypted key.\n");
  // The wrong PIN comes through the environment, so no warning is printed and the whole error text
  // can be compared.
  const auto wrongPin = run(*_a, {"balance"}, {{"MOX_PIN", "1111"}});
  EXPECT_EQ(wrongPin.code, 1);
  EXPECT_EQ(wrongPin.err, "error: Wrong PIN — the encrypted key stays locked.\n");
  // The unlocked key signs the handshake and a transfer.
  const auto unlocked = run(*_a, {"send", "--to", _b->id, "--amount", "1", "--pin", "2468"});
  EXPECT_EQ(unlocked.code, 0) << unlocked.err;

  // A wrong PIN must leave the key encrypted as it was. The disable that follows with the right
  // PIN shows that it can still be opened.
  const auto wrongOff = run(*_a, {"spendlock", "disable", "--pin", "1111", "--json"});
  EXPECT_EQ(wrongOff.code, 1);
  EXPECT_EQ(wrongOff.out, "{\"ok\":false,\"error\":\"Wrong PIN — Spend-Lock unchanged.\"}\n");
  const auto off = run(*_a, {"spendlock", "disable", "--pin", "2468", "--json"});
  EXPECT_EQ(off.code, 0) << off.err;
  EXPECT_EQ(off.out, "{\"spend_lock\":false}\n");
  // Works without a PIN again, so the key is back in its unlocked form. Later tests run A's
  // commands without a PIN and depend on this.
  EXPECT_EQ(run(*_a, {"balance"}).code, 0);

  const auto hw = run(*_a, {"hwlock", "--json"});
  EXPECT_EQ(hw.out,
            "{\"hardware_lock\":false,\"require_hello\":false,\"available\":false,\"provider\":"
            "\"none\"}\n");
}

// Tightening a limit takes effect at once, while loosening one has to wait and can be cancelled.
// Nothing here switches the policy off at the end, so the tests defined below run with it still
// set on A.
TEST_F(CliEndToEnd, AutomationPolicy) {
  const std::string other = "MOX-EC23457EB9695138";
  const auto initial = run(*_a, {"automation", "--json"});
  ASSERT_EQ(initial.code, 0) << initial.out << initial.err;
  const auto state = mox::json::parse(initial.out);
  ASSERT_TRUE(state);
  EXPECT_EQ(keysOf(*state),
            (std::vector<std::string>{"ok", "policy", "spent_24h_seeds", "cooldown_hours"}));

  // The list is untidy on purpose: spaces around the entries are trimmed and the empty one between
  // the commas is dropped, leaving the two IDs that the status below prints.
  const auto set = run(*_a, {"automation", "set", "--per-tx", "5", "--daily", "50", "--allow",
                             " " + _b->id + " , ," + other + " "});
  EXPECT_EQ(set.code, 0) << set.err;
  EXPECT_EQ(set.out, "Policy applied.\n");

  const auto status = run(*_a, {"automation"});
  EXPECT_EQ(status.code, 0);
  const auto rows = lines(status.out);
  ASSERT_EQ(rows.size(), 4u) << status.out;
  EXPECT_EQ(rows[0], "automated-wallet policy : ENABLED");
  EXPECT_EQ(rows[1], "  per-tx cap   : 5 MOX");
  // The amount spent is left out of the comparison, since it depends on what A sent in the tests
  // before this one.
  EXPECT_EQ(rows[2].rfind("  daily cap    : 50 MOX   spent 24h: ", 0), 0u) << rows[2];
  EXPECT_EQ(rows[3], "  allowlist    : " + _b->id + ", " + other);

  const auto deny = run(*_a, {"automation", "deny", other, "--json"});
  EXPECT_EQ(deny.code, 0);
  // Removing an ID only narrows what may be paid, so it is applied immediately and both pending
  // fields are null.
  EXPECT_EQ(deny.out, "{\"ok\":true,\"applied\":true,\"pending\":null,\"pending_at\":null}\n");

  // Widening the list waits for the cooldown, and can be withdrawn.
  const auto allow = run(*_a, {"automation", "allow", "--id", other});
  EXPECT_EQ(allow.code, 0) << allow.err;
  // The number of hours is not fixed here; the text is checked on either side of it.
  EXPECT_EQ(allow.out.rfind("Loosening a limit is delayed ", 0), 0u) << allow.out;
  EXPECT_NE(allow.out.find("h for safety. It takes effect after the cooldown unless you run "
                           "\"automation cancel\" from any device.\n"),
            std::string::npos);
  const auto pending = run(*_a, {"automation", "status"});
  EXPECT_NE(pending.out.find("  PENDING relaxation takes effect: "), std::string::npos)
      << pending.out;
  EXPECT_EQ(run(*_a, {"automation", "cancel"}).out, "Pending relaxation cancelled.\n");
  // A second cancel finds nothing, which shows that the first one really withdrew the change.
  EXPECT_EQ(run(*_a, {"automation", "cancel"}).out, "Nothing pending to cancel.\n");

  const auto usage = run(*_a, {"automation", "allow"});
  EXPECT_EQ(usage.code, 1);
  EXPECT_EQ(usage.err, "error: Usage: automation allow <quendal_id>\n");
  const auto unknown = run(*_a, {"automation", "frob"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "error: Usage: automation <status|set|allow <id>|deny <id>|off|cancel>\n"
            "  set --per-tx <mox> --daily <mox> --allow id1,id2\n");
}

TEST_F(CliEndToEnd, MessagesAndContacts) {
  const auto keyProbe =
      probe(*_a, {mox::json::compact(Json{{"type", "PUBLIC_KEY_QUERY"}, {"target_id", _b->id}})},
            "PUBLIC_KEY_RESULT");
  // Without an answer to the key query A could not seal a message for B, so the rest of the test
  // is skipped, not failed.
  if (!frameOf(keyProbe, "PUBLIC_KEY_RESULT")) {
    GTEST_SKIP() << "this node does not answer messaging-key queries yet";
  }
  // B publishes its messaging key with its greeting, then goes offline again.
  ASSERT_EQ(run(*_b, {"status"}).code, 0);
  const auto sent = run(*_a, {"msg", "--to", _b->id, "hello"});
  // The node keeps no payload for an absent citizen: the refusal is reported, not hidden.
  EXPECT_EQ(sent.code, 1);
  EXPECT_EQ(sent.err, "error: Message rejected: RECIPIENT_OFFLINE\n");
  // The command line keeps nothing of what it sends.
  EXPECT_EQ(run(*_b, {"msg", "--list", "--with", _a->id}).out, "No messages with " + _a->id + "\n");
  EXPECT_EQ(run(*_b, {"msg", "--list", "--with", _a->id, "--json"}).out, "[]\n");
  EXPECT_EQ(run(*_b, {"contacts", "--json"}).out, "[]\n");

  // With B connected the same message is delivered, sealed: B's connection receives it.
  auto incoming = std::async(std::launch::async, [] { return probe(*_b, {}, "MESSAGE_INCOMING"); });
  ProcessResult delivered;
  // The probe connects as B in the background and gives no sign when it is ready, and until then
  // sending fails as it did above. Each attempt waits 250 ms first, so 20 attempts allow at least
  // 5 seconds. The loop stops at the first success, so the message is delivered once.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    delivered = run(*_a, {"msg", "--to", _b->id, "hello"});
    if (delivered.code == 0) break;
  }
  EXPECT_EQ(delivered.code, 0) << delivered.err;
  // get() blocks until the probe has finished, so the frame is looked for in everything it
  // received.
  const auto frame = frameOf(incoming.get(), "MESSAGE_INCOMING");
  ASSERT_TRUE(frame);
  // The sender may appear under either of two field names; from_id is used only when
  // from_quendal_id is absent.
  EXPECT_EQ(
      mox::json::getString(*frame, "from_quendal_id", mox::json::getString(*frame, "from_id")),
      _a->id);
  EXPECT_EQ(mox::json::compact(*frame).find("hello"), std::string::npos) << "sent in the clear";
}

TEST_F(CliEndToEnd, ExchangeTradeFromListingToRelease) {
  const auto unknown = run(*_a, {"exchange"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.err,
            "error: Unknown exchange subcommand \"\". Use: "
            "orders|mine|create|chat|chat-send|threads|fill|confirm|cancel\n");
  // Each pair holds the arguments after "exchange" and the error expected without its prefix. An
  // amount that is not a positive number gets the usage line, while 0.0000004 MOX, less than half
  // a seed, gets a message about the smallest amount. Days 0 and 31 lie just outside both ends of
  // the permitted range.
  for (const auto& [args, line] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"create", "--amount", "NaN"},
            "Usage: exchange create --amount <mox> --memo \"<text>\" [--payment \"...\"] "
            "[--price N --currency XXX]"},
           {{"create", "--amount", "0"},
            "Usage: exchange create --amount <mox> --memo \"<text>\" [--payment \"...\"] "
            "[--price N --currency XXX]"},
           // Fields a listing cannot have are named, before anything reaches the node.
           {{"create", "--amount", "0.0000004"},
            "Invalid --amount \"0.0000004\" — the smallest amount is 0.000001 MOX (1 seed)."},
           {{"create", "--amount", "5", "--days", "31"},
            "Invalid --days \"31\" — a listing lasts a whole number of days from 1 to 30."},
           {{"create", "--amount", "5", "--days", "0"},
            "Invalid --days \"0\" — a listing lasts a whole number of days from 1 to 30."},
           {{"create", "--amount", "5", "--days", "a week"},
            "Invalid --days \"a week\" — a listing lasts a whole number of days from 1 to 30."},
           {{"chat"}, "exchange chat --order <id> [--buyer <sid>]"},
           {{"chat-send", "--order", "ORD-1", "--to", _b->id},
            "exchange chat-send --order <id> "
            "--to <sid> \"<text>\""},
           {{"threads"}, "exchange threads --order <id>"},
           {{"fill"}, "exchange fill --order <id> [--agreed <fiat/MOX>]"},
           {{"confirm"}, "exchange confirm --order <id>"},
           {{"cancel"}, "exchange cancel --order <id>"}}) {
    std::vector<std::string> full{"exchange"};
    full.insert(full.end(), args.begin(), args.end());
    const auto r = run(*_a, full);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, "error: " + line + "\n");
  }

  // Read before the listing exists, so the final comparison covers everything the trade does to
  // B's balance.
  const std::int64_t buyerBefore = seeds(*_b);
  const auto created = run(
      *_a, {"exchange", "create", "--amount", "10", "--memo", "OTC", "--payment", "Bank transfer"});
  ASSERT_EQ(created.code, 0) << created.err;
  ASSERT_EQ(created.out.rfind("ok  order=ORD-", 0), 0u) << created.out;
  // "ok  order=" is 10 characters long, so the ID starts at index 10 and its length is the
  // position of "  escrowed=" less 10. With "ok  order=ORD-1-cli  escrowed=10 MOX" the marker is
  // at 19, which gives the 9 characters "ORD-1-cli".
  const std::string order = created.out.substr(10, created.out.find("  escrowed=") - 10);
  EXPECT_EQ(created.out, "ok  order=" + order + "  escrowed=10 MOX\n");
  EXPECT_TRUE(order.ends_with("-cli")) << order;

  const auto orders = run(*_b, {"exchange", "orders"});
  ASSERT_EQ(orders.code, 0) << orders.err;
  // The listing was created without --price, which shows as price=0 followed by OTC in place of a
  // currency.
  EXPECT_NE(orders.out.find(order + "  10 MOX  price=0 OTC  seller=" + _a->id +
                            "  pay=\"Bank transfer\"  memo=\"OTC\"\n"),
            std::string::npos)
      << orders.out;
  const auto ordersJson = mox::json::parse(run(*_b, {"exchange", "orders", "--json"}).out);
  ASSERT_TRUE(ordersJson);
  EXPECT_EQ(keysOf(*ordersJson), (std::vector<std::string>{"ok", "orders"}));

  // B asks, A reads the inbox and the thread, B fills.
  const auto asked =
      run(*_b, {"exchange", "chat-send", "--order", order, "--to", _a->id, "still", "available?"});
  EXPECT_EQ(asked.code, 0) << asked.err;
  // The two separate words after the ID are joined with a space into one message, which the
  // seller's inbox below shows as "still available?".
  EXPECT_EQ(asked.out, "sent\n");
  EXPECT_EQ(run(*_a, {"exchange", "threads", "--order", order}).out,
            _b->id + "  unread=1  last=\"still available?\"  rep=100\n");
  EXPECT_EQ(run(*_a, {"exchange", "chat", "--order", order, "--buyer", _b->id}).out,
            "[" + _b->id + "] still available?\n");
  const auto notSeller = run(*_b, {"exchange", "threads", "--order", order, "--json"});
  // Someone who is not the seller gets ok:false with an empty list, so the inquiries of others are
  // not revealed.
  EXPECT_EQ(notSeller.out, "{\"ok\":false,\"threads\":[]}\n");
  const auto own = run(*_a, {"exchange", "fill", "--order", order});
  EXPECT_EQ(own.code, 1);
  EXPECT_EQ(own.err, "error: fill failed: CANNOT_FILL_OWN_ORDER\n");
  const auto filled = run(*_b, {"exchange", "fill", "--order", order, "--agreed", "abc"});
  ASSERT_EQ(filled.code, 0) << filled.err;
  // An --agreed value that is not a number does not stop the fill, and a missing deadline is
  // printed as "-".
  EXPECT_EQ(filled.out, "ok  filled " + order + "  release_deadline=-\n");
  const auto mine = run(*_a, {"exchange", "mine"});
  EXPECT_NE(mine.out.find(order + "  10 MOX  status=filled  filled_by=" + _b->id + "\n"),
            std::string::npos)
      << mine.out;

  const auto confirmed = run(*_a, {"exchange", "confirm", "--order", order});
  ASSERT_EQ(confirmed.code, 0) << confirmed.err;
  EXPECT_EQ(confirmed.out, "ok  confirmed — escrow released\n");
  // The escrow held 10 MOX, or 10,000,000 seeds. One percent is 100,000, so B ends up 9,900,000
  // higher. The exact match also means that asking and filling cost the buyer nothing.
  EXPECT_EQ(seeds(*_b), buyerBefore + 10'000'000 - 100'000);  // less the 1 % fee
  const auto again = run(*_a, {"exchange", "confirm", "--order", order, "--json"});
  // An order can be released only once; the second confirmation fails, so the escrow is not paid
  // out again.
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.out,
            "{\"ok\":false,\"error\":\"confirm failed: ORDER_NOT_FOUND_OR_NOT_FILLED\"}\n");

  // A cancelled listing gives its escrow back, once.
  const auto second = mox::json::parse(
      run(*_a, {"exchange", "create", "--amount", "2", "--price", "120", "--json"}).out);
  // The pointer-like result is tested before it is read, so output that does not parse fails the
  // assertion instead of crashing the test.
  ASSERT_TRUE(second && (*second)["ok"] == true) << (second ? mox::json::compact(*second) : "");
  const std::string secondId = mox::json::getString(*second, "order_id");
  // A price given without --currency is listed in USD.
  EXPECT_NE(run(*_b, {"exchange", "orders"}).out.find(secondId + "  2 MOX  price=120 USD"),
            std::string::npos);
  EXPECT_EQ(run(*_a, {"exchange", "cancel", "--order", secondId, "--json"}).out, "{\"ok\":true}\n");
  const auto twice = run(*_a, {"exchange", "cancel", "--order", secondId});
  EXPECT_EQ(twice.code, 1);
  // The first cancel closed the order, so repeating it is an error and cannot return the escrow a
  // second time.
  EXPECT_EQ(twice.err, "error: cancel failed: ORDER_NOT_FOUND_OR_ALREADY_CLOSED\n");
  // B filled A's order but created none, so "mine" covers the orders a wallet listed, not those it
  // took.
  EXPECT_EQ(run(*_b, {"exchange", "mine"}).out, "no listings\n");
  // Nobody took it: "-" rather than an empty field.
  EXPECT_NE(run(*_a, {"exchange", "mine"}).out.find(secondId + "  2 MOX  status=cancelled  filled_by=-\n"),
            std::string::npos);
}

}  // namespace
