// Option parsing, amount texts, column layout and the cleaning of remote text.

#include <gtest/gtest.h>

#include <chrono>

#include "discovery/mainline_dht.h"
#include "discovery/node_discovery.h"
#include "mox_cli/cli_text.h"
#include "mox_cli/mox_cli.h"
#include "platform/preferences.h"
#include "support/qt_coro_test.h"

namespace mox::cli {
namespace {

using json::Json;

// Builds the list in the form parseArguments takes: the words alone, without a program name in
// front.
Args parse(std::initializer_list<const char*> words) {
  QStringList list;
  for (const char* w : words) list << QString::fromUtf8(w);
  return parseArguments(list);
}

TEST(CliParse, TableOfArgumentLists) {
  // The array behind each initializer_list lives as long as the Case it belongs to, so the lists
  // in the table stay valid through the loop.
  struct Case {
    std::initializer_list<const char*> words;
    const char* expected;  // compact JSON of the parsed map
  };
  // The first plain word becomes _command and the later ones _rest; _msg_text joins them with
  // spaces and is absent when there are none. A value option with nothing usable after it is kept
  // as an empty text, an option that takes no value becomes true, and a repeated one keeps its
  // last value, so --limit 3 --limit 7 gives "7".
  const Case cases[] = {
      {{}, R"({"_command":"","_rest":[]})"},
      {{"send", "--to", "--amount", "5"}, R"({"to":"","amount":"5","_command":"send","_rest":[]})"},
      {{"status", "--pin"}, R"({"pin":"","_command":"status","_rest":[]})"},
      {{"--json", "msg", "--to", "MOX-A", "Hello", "there", "friend"},
       R"({"json":true,"to":"MOX-A","_command":"msg","_msg_text":"Hello there friend","_rest":["Hello","there","friend"]})"},
      {{"history", "--limit", "3", "--limit", "7", "--frob"},
       R"({"limit":"7","frob":true,"_command":"history","_rest":[]})"},
      {{"automation", "allow", "MOX-B", "--json"},
       R"({"json":true,"_command":"automation","_msg_text":"allow MOX-B","_rest":["allow","MOX-B"]})"},
      // A value that begins with "--" is another option, never the pending one's value.
      {{"restore", "--seed-file", "--pin", "1234"},
       R"({"seed-file":"","pin":"1234","_command":"restore","_rest":[]})"},
  };
  for (const auto& c : cases) {
    const Args args = parse(c.words);
    Json expected = *json::parse(c.expected);
    // Key order of the map itself is not part of the contract: compare as sorted objects.
    EXPECT_EQ(nlohmann::json(args), nlohmann::json(expected)) << json::compact(args);
  }
}

// The leading "x" takes the place of the command. If an option failed to claim "v", the word would
// end up among the rest words, which is why those must be empty too.
TEST(CliParse, AllTwentyOneValueOptionsTakeTheNextArgument) {
  const char* names[] = {"pin",    "node",  "to",      "amount", "memo",     "with", "limit",
                         "order",  "buyer", "payment", "price",  "currency", "days", "agreed",
                         "per-tx", "daily", "allow",   "id",     "data",     "seed", "seed-file"};
  for (const char* name : names) {
    // The temporary string behind c_str() lives until the end of this statement, and parse()
    // copies the text before that.
    const Args args = parse({"x", (std::string("--") + name).c_str(), "v"});
    EXPECT_EQ(optionText(args, name), QStringLiteral("v")) << name;
    EXPECT_TRUE(restWords(args).isEmpty()) << name;
  }
  // An option that takes no value must not swallow the next word: in `--json msg` the word msg has
  // to remain the command.
  EXPECT_FALSE(isValueOption("json"));
  EXPECT_FALSE(isValueOption("hello"));
}

// fmtMox takes whole seeds, of which 1,000,000 make one MOX. A whole amount is printed without a
// fraction and any other with all six decimals, so 1,500,000 gives 1.500000 and 2,000,000 gives 2.
TEST(CliFormat, AmountsAndNumbers) {
  EXPECT_EQ(fmtMox(1'500'000), "1.500000");
  EXPECT_EQ(fmtMox(2'000'000), "2");
  EXPECT_EQ(fmtMox(0), "0");
  EXPECT_EQ(fmtMox(1), "0.000001");
  EXPECT_EQ(fmtMox(123'000'000), "123");
  // fmtReal keeps at least one decimal, so a whole number still reads as a real number.
  EXPECT_EQ(fmtReal(0.0), "0.0");
  EXPECT_EQ(fmtReal(10.0), "10.0");
  EXPECT_EQ(fmtReal(0.001), "0.001");
  // Small amounts in plain decimals, in text and in JSON.
  EXPECT_EQ(fmtReal(0.00001), "0.00001");
  EXPECT_EQ(fmtReal(0.000001), "0.000001");
  // Reals inside a document follow the same rule, where a plain JSON writer could print 1e-05.
  // Integers stay integers, and the line break is written as an escape.
  EXPECT_EQ(dumpJson(Json{{"a", 0.00001}, {"b", Json::array({1, 2.5, "x\n"})}, {"c", nullptr}}),
            R"({"a":0.00001,"b":[1,2.5,"x\n"],"c":null})");

  // parseCoins goes the other way, from MOX text to seeds: 1.5 times 1,000,000 is 1,500,000.
  // Spaces around the number are ignored.
  EXPECT_EQ(parseCoins("1.5"), 1'500'000);
  EXPECT_EQ(parseCoins("0.0000015"), 2);  // half a seed rounds away from zero
  EXPECT_EQ(parseCoins(" 5 "), 5'000'000);
  // Rounding comes before the check for nothing: 0.0000005 is half a seed and becomes 1, while
  // 0.0000001 is a tenth of a seed, becomes 0 and is refused below.
  EXPECT_EQ(parseCoins("0.0000005"), 1);
  // Less than one seed is no amount at all.
  for (const char* bad : {"0", "-5", "abc", "NaN", "Infinity", "", "1e400", "0.0000001"}) {
    // The list also holds texts that a number parser may accept but that are no amount: NaN,
    // Infinity, and 1e400, which is beyond the range of a double.
    EXPECT_FALSE(parseCoins(QString::fromUtf8(bad))) << bad;
  }
  // A fraction is refused here, not cut down to 2.
  EXPECT_EQ(parseInteger("20"), 20);
  EXPECT_FALSE(parseInteger("2.5"));
}

TEST(CliFormat, PaddingPreviewAndCleaning) {
  // Padding only ever adds: a text wider than its column comes back whole, so nothing is lost from
  // a table.
  EXPECT_EQ(padRight(QStringLiteral("Dir"), 5), QStringLiteral("Dir  "));
  EXPECT_EQ(padRight(QStringLiteral("toolong"), 3), QStringLiteral("toolong"));
  // Characters, not bytes: "★" is one column.
  EXPECT_EQ(padRight(QStringLiteral("★"), 3).size(), 3);

  // The preview is the "text" member of a JSON message with line breaks turned into spaces. Where
  // the text is no JSON, or the member is not a string, the raw text is shown instead, and the
  // result is cut at 60 characters.
  EXPECT_EQ(msgPreview(QStringLiteral("{\"v\":1,\"text\":\"line one\\nline two\"}")),
            QStringLiteral("line one line two"));
  EXPECT_EQ(msgPreview(QStringLiteral("not json")), QStringLiteral("not json"));
  EXPECT_EQ(msgPreview(QStringLiteral("{\"text\":5}")), QStringLiteral("{\"text\":5}"));
  EXPECT_EQ(msgPreview(QString(70, QLatin1Char('x'))).size(), 60);
  EXPECT_EQ(msgPreview({}), QString());

  // Control characters are dropped one by one, so the escape byte goes while the "[31m" after it
  // stays as harmless letters. The bytes c2 9b are the UTF-8 form of the control character U+009B
  // and go too; other characters beyond ASCII, as in the next check, are kept.
  EXPECT_EQ(cleanRemote(std::string_view("ok\x1b[31mred\x07\x7f\xc2\x9b!")), "ok[31mred!");
  EXPECT_EQ(cleanRemote(std::string_view("MOX-AB ★ ü")), "MOX-AB ★ ü");
}

TEST(CliFormat, IdsDatesAndPins) {
  // The time in hexadecimal takes 11 digits here, then come a hyphen and 8 more digits: 11 + 1 + 8
  // = 20.
  const std::string id = makeId(0x19a3f2c4e51);
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.substr(0, 12), "19a3f2c4e51-");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 12), std::string::npos);
  // Two IDs made for the same time must differ, so the tail cannot depend on the time alone.
  EXPECT_NE(makeId(1), makeId(1));

  // The date and hour depend on the time zone of the machine, so only the length and the
  // milliseconds are checked.
  const QString text = localDateTime(1'700'000'000'123);
  EXPECT_EQ(text.size(), 23);
  EXPECT_TRUE(text.endsWith(QStringLiteral(".123")));

  // Spaces around the ID are trimmed and its letters raised to capitals, so every spelling of one
  // ID compares equal afterwards.
  EXPECT_EQ(citizenIdOf(QStringLiteral(" mox-5e5f0a7c9b3d2e10 ")),
            QStringLiteral("MOX-5E5F0A7C9B3D2E10"));
  // In turn: a name, 15 digits, 17 characters after the prefix, a G among the digits, no prefix,
  // and an empty text.
  for (const char* bad : {"@alice", "MOX-5E5F0A7C9B3D2E1", "MOX-5E5F0A7C9B3D2E10X",
                          "MOX-5E5F0A7C9B3D2G10", "5E5F0A7C9B3D2E10", ""}) {
    EXPECT_FALSE(citizenIdOf(QString::fromUtf8(bad))) << bad;
  }

  // The key is scheme, host in small letters and port. The path is dropped and a missing port
  // becomes 443, so different spellings of one endpoint share a key.
  EXPECT_EQ(pinKey(QStringLiteral("wss://LocalHost:8443/x")),
            QStringLiteral("wss://localhost:8443"));
  EXPECT_EQ(pinKey(QStringLiteral("wss://10.0.0.5")), QStringLiteral("wss://10.0.0.5:443"));
}

// In-process: the command-line entry against an empty app-data folder, without a node.
class CliRun : public mox::testing::AppDataFixture {
 protected:

  // Runs one command to its end and returns its exit code. Both streams are captured around the
  // run, and each call uses a new MoxCLI, so cases share only what is stored in the app-data
  // folder and the settings.
  int run(std::initializer_list<const char*> words) {
    QStringList list;
    for (const char* w : words) list << QString::fromUtf8(w);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    MoxCLI cli(services());
    const int code = mox::testing::runTask(cli.run(list));
    _out = ::testing::internal::GetCapturedStdout();
    _err = ::testing::internal::GetCapturedStderr();
    return code;
  }

  // The output of the latest run() only; the next call overwrites both texts.
  std::string _out;
  std::string _err;
};

TEST_F(CliRun, FailuresWithoutAWallet) {
  struct Case {
    std::initializer_list<const char*> words;
    int code;
    const char* out;
    const char* err;
  };
  // Both streams are compared in full. Without --json an error goes to standard error behind
  // "error: "; with it the error is an object on standard output, and warnings still go to
  // standard error, so the output remains parseable. Arguments are checked before the wallet: send
  // with a bad amount reports the amount although no wallet exists. Listings with nothing to show
  // are no failure and end with 0.
  const Case cases[] = {
      {{"--json", "frob"},
       1,
       "{\"ok\":false,\"error\":\"Unknown command \\\"frob\\\". Run MoxNode.exe --cli --help for "
       "usage.\"}\n",
       ""},
      {{"balance"}, 1, "", "error: Wallet not set up.\n"},
      {{"send", "--to", "MOX-5E5F0A7C9B3D2E10", "--amount", "abc"},
       1,
       "",
       "error: Invalid amount \"abc\" — must be a positive number.\n"},
      {{"send", "--to", "MOX-5E5F0A7C9B3D2E10", "--amount", "0.0000001"},
       1,
       "",
       "error: Invalid amount \"0.0000001\" — the smallest amount is 0.000001 MOX (1 seed).\n"},
      {{"send", "--to", "@alice", "--amount", "5", "--json"},
       1,
       "{\"ok\":false,\"error\":\"Invalid recipient \\\"@alice\\\" — a Quendal ID is MOX- followed "
       "by 16 hexadecimal digits.\"}\n",
       ""},
      {{"node", "frob"}, 1, "", "error: Usage: node <status|on|off>\n"},
      {{"send", "--to", "--amount", "5"},
       1,
       "",
       "error: Usage: --cli send --to <quendal-id> --amount <mox>\n"},
      {{"msg", "--with", "MOX-5E5F0A7C9B3D2E10"},
       1,
       "",
       "error: Usage: --cli msg --to <quendal_id> \"<message text>\"\n"},
      {{"msg", "--to", "MOX-5E5F0A7C9B3D2E10"},
       1,
       "",
       "error: No message text provided. Usage: --cli msg --to <id> \"<text>\"\n"},
      {{"history"}, 0, "No transaction history cached locally. Connect the wallet to sync.\n", ""},
      {{"history", "--json"}, 0, "[]\n", ""},
      {{"contacts"}, 0, "No contacts yet.\n", ""},
      {{"msg"}, 0, "No conversations yet.\n", ""},
      {{"spendlock"}, 0, "spend-lock : off (key stored in the clear)\n", ""},
      {{"spendlock", "enable"}, 1, "", "error: Spend-Lock enable requires --pin <code>.\n"},
      {{"spendlock", "frob", "--json", "--pin", "1"},
       1,
       "{\"ok\":false,\"error\":\"Usage: --cli spendlock <status|enable|disable> [--pin "
       "<code>]\"}\n",
       "warning: --pin is visible to other users of this machine (process list, shell history); "
       "prefer MOX_PIN or the prompt.\n"},
      {{"automation"}, 1, "", "error: Wallet not set up.\n"},
      {{"restore", "--seed", "abandon abandon"},
       1,
       "",
       "[warning] --seed is visible in process args and shell history. Prefer --seed-file <path> "
       "or piping the phrase via stdin.\nerror: Invalid seed phrase — expected 12 valid BIP39 "
       "words.\n"},
      {{"restore", "--seed-file", "/nonexistent/phrase.txt", "--json"},
       1,
       "{\"ok\":false,\"error\":\"Could not read --seed-file \\\"/nonexistent/phrase.txt\\\": No "
       "such file or directory\"}\n",
       ""},
  };
  for (const auto& c : cases) {
    const int code = run(c.words);
    // The first word labels a failed case, so no case in the table may have an empty word list.
    const std::string first = *c.words.begin();
    EXPECT_EQ(code, c.code) << first << "\n" << _out << _err;
    EXPECT_EQ(_out, c.out) << first;
    EXPECT_EQ(_err, c.err) << first;
  }
}

// A node address in a form the socket cannot open is refused at once, whatever the command,
// instead of each attempt waiting out its time limit.
TEST_F(CliRun, ANodeAddressThatIsNotAWebSocketIsRefusedAtOnce) {
  // A stored ID is enough to get past the "Wallet not set up" answer, so the commands go on to the
  // node address.
  platform::Preferences::setString(QStringLiteral("quendal_id"),
                                   QStringLiteral("MOX-5E5F0A7C9B3D2E10"));
  // The text begins with the quotation mark that closes the address, because each case joins it
  // directly behind its own address.
  const std::string hint = "\" — a node is reached at wss://host:port";
  struct Case {
    std::initializer_list<const char*> words;
    std::string err;
  };
  // A web address, an address without a scheme and a command with a subcommand all have to end in
  // the same message.
  const Case cases[] = {
      {{"balance", "--node", "https://127.0.0.1:1"},
       "error: Could not reach relay: invalid node URL \"https://127.0.0.1:1" + hint + "\n"},
      {{"balance", "--node", "127.0.0.1:8443"},
       "error: Could not reach relay: invalid node URL \"127.0.0.1:8443" + hint + "\n"},
      {{"exchange", "orders", "--node", "http://127.0.0.1:1"},
       "error: Could not reach relay: invalid node URL \"http://127.0.0.1:1" + hint + "\n"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(c.words), 1);
    EXPECT_EQ(_err, c.err);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << _err;
  }
}

// With no node given, stored or discovered, a command says how to give one.
TEST_F(CliRun, WithNoNodeKnownCommandsSayHowToGiveOne) {
  platform::Preferences::setString(QStringLiteral("quendal_id"),
                                   QStringLiteral("MOX-5E5F0A7C9B3D2E10"));
  // With both sources emptied, discovery has nobody to ask, so the outcome does not depend on the
  // network the test runs in.
  sdk::NodeDiscovery::setSettings({});  // no mirror, no bootstrap address
  sdk::DhtDiscovery::setSettings({});   // no DHT router
  const std::string how =
      "no node known — give one with --node wss://host:port, or start this computer's node "
      "with `node on`";
  // The list type is spelled out because the loop cannot deduce it from nested braces.
  for (const auto& words : {std::initializer_list<const char*>{"balance"},
                            std::initializer_list<const char*>{"exchange", "orders"}}) {
    EXPECT_EQ(run(words), 1);
    // Discovery's own lines share standard error here.
    EXPECT_NE(_err.find("error: Could not reach relay: " + how + "\n"), std::string::npos)
        << *words.begin() << "\n"
        << _err;
  }
}

// One entry that is no citizen ID would leave an allow-list that no transfer matches; removing
// such an entry stays possible.
TEST_F(CliRun, AllowListEntriesMustBeCitizenIds) {
  // Without a stored ID, automation stops at the missing wallet and never looks at the entries.
  platform::Preferences::setString(QStringLiteral("quendal_id"),
                                   QStringLiteral("MOX-5E5F0A7C9B3D2E10"));
  const std::string invalid =
      "\" — a Quendal ID is MOX- followed by 16 hexadecimal digits.\n";
  struct Case {
    std::initializer_list<const char*> words;
    std::string err;
  };
  // The first three cases name a well-formed node address and still get the entry error, which
  // shows that entries are checked before a connection is tried. In a comma-separated list one bad
  // entry refuses the whole command, and the message names just that entry without the space
  // before it.
  const Case cases[] = {
      {{"automation", "allow", "bob", "--node", "wss://127.0.0.1:1"},
       "error: Invalid Quendal ID \"bob" + invalid},
      {{"automation", "allow", "--id", "MOX-12", "--node", "wss://127.0.0.1:1"},
       "error: Invalid Quendal ID \"MOX-12" + invalid},
      {{"automation", "set", "--allow", "MOX-EC23457EB9695138, @alice", "--node",
        "wss://127.0.0.1:1"},
       "error: Invalid Quendal ID \"@alice" + invalid},
      // Valid entries (any case) and deny of any text get as far as the node.
      {{"automation", "allow", "mox-ec23457eb9695138", "--node", "https://127.0.0.1:1"},
       "error: automation: invalid node URL \"https://127.0.0.1:1\" — a node is reached at "
       "wss://host:port\n"},
      {{"automation", "deny", "bob", "--node", "https://127.0.0.1:1"},
       "error: automation: invalid node URL \"https://127.0.0.1:1\" — a node is reached at "
       "wss://host:port\n"},
  };
  // The last two cases use an https address on purpose: the refusal of that address proves that
  // the entry passed, without needing a node.
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.words), 1);
    EXPECT_EQ(_err, c.err);
  }
}

}  // namespace
}  // namespace mox::cli
