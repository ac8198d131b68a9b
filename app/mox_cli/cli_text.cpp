/*
 * Supplies the text conversions that the commands share. Arguments become one JSON map, in which
 * the type of an entry matters: a string is an option with a value, true is a flag, and the lookup
 * helpers rely on that. Amounts are held as whole seeds, a million to the coin, and become
 * decimals only when read or printed. The parsers of typed text answer bad input with an empty
 * optional, leaving the error message to the caller.
 */
#include "mox_cli/cli_text.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QUrl>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/crypto/crypto.h"
#include "platform/qt_text.h"

namespace mox::cli {
namespace {

using json::Json;

// An option missing here is parsed as a flag, and the word after it becomes positional: "--limit
// 5" stores "5", but "--json 5" stores true and leaves 5 among the words. The count must match the
// list exactly, because spare entries would be empty names and a bare "--" would then match one.
constexpr std::array<std::string_view, 21> kValueOptions{
    "pin",    "node",  "to",      "amount", "memo",     "with", "limit",
    "order",  "buyer", "payment", "price",  "currency", "days", "agreed",
    "per-tx", "daily", "allow",   "id",     "data",     "seed", "seed-file"};

using platform::toStd;

// One help line: two blanks, the left part padded so that the description starts at the
// given column (counted from 1). A left part that would leave fewer than two blanks before
// that column keeps two blanks instead, so that the columns stay apart.
std::string entry(const QString& left, const QString& description, int column) {
  QString line = QStringLiteral("  ") + left;
  const int start = column - 1;
  // For column 39 the description starts after 38 characters. "status" with its two blanks makes 8
  // and is padded to 38; a line of 37 or more just gets two blanks.
  if (line.size() + 2 <= start) {
    line = padRight(line, start);
  } else {
    line += QStringLiteral("  ");
  }
  return toStd(line + description) + "\n";
}

}  // namespace

bool isValueOption(std::string_view name) {
  for (const auto option : kValueOptions) {
    if (option == name) return true;
  }
  return false;
}

// One pass, in which pending names the value option still waiting for its text. For msg --to X "a
// b" c the result is to = "X", _command = "msg", _rest = ["a b", "c"] and _msg_text = "a b c". A
// repeated option keeps its last value.
Args parseArguments(const QStringList& arguments) {
  Args args = Json::object();
  std::optional<std::string> pending;
  Json positional = Json::array();
  for (const QString& argument : arguments) {
    // Tested before pending, so a value can never begin with two hyphens; one that begins with a
    // single hyphen, such as -5, is accepted.
    if (argument.startsWith(QStringLiteral("--"))) {
      // An option left without its value is stored as "" instead of being dropped: after "--pin
      // --json" hasOption still reports pin.
      if (pending) args[*pending] = "";
      const std::string name = toStd(argument.mid(2));
      if (isValueOption(name)) {
        pending = name;
      } else {
        args[name] = true;
        pending.reset();
      }
    } else if (pending) {
      args[*pending] = toStd(argument);
      pending.reset();
    } else {
      positional.push_back(toStd(argument));
    }
  }
  if (pending) args[*pending] = "";
  // The underscore keys are set after the loop, so a typed "--_command" flag cannot replace the
  // real command.
  args["_command"] = positional.empty() ? std::string() : positional[0].get<std::string>();
  Json rest = Json::array();
  for (std::size_t i = 1; i < positional.size(); ++i) rest.push_back(positional[i]);
  if (positional.size() >= 2) {
    std::string text;
    for (std::size_t i = 1; i < positional.size(); ++i) {
      if (i > 1) text += " ";
      text += positional[i].get<std::string>();
    }
    args["_msg_text"] = text;
  }
  args["_rest"] = std::move(rest);
  return args;
}

// Flags are stored as booleans and do not count here. An option with an empty value does, which
// optionText alone cannot tell from an absent one.
bool hasOption(const Args& args, const char* name) {
  const auto it = args.find(name);
  return it != args.end() && it->is_string();
}

QString optionText(const Args& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return {};
  return QString::fromStdString(it->get<std::string>());
}

bool flag(const Args& args, const char* name) {
  const auto it = args.find(name);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

QStringList restWords(const Args& args) {
  QStringList out;
  const auto it = args.find("_rest");
  if (it == args.end() || !it->is_array()) return out;
  // get throws on anything but a string; parseArguments puts nothing else into _rest.
  for (const auto& word : *it) out << QString::fromStdString(word.get<std::string>());
  return out;
}

std::string helpText() {
  const QString ex = QStringLiteral("MoxNode.exe --cli ");
  std::string out;
  out += "MOX Wallet CLI — runs inside MoxNode.exe, shares your restored wallet.\n\n";
  out += "USAGE\n  MoxNode.exe --cli <command> [options]\n\n";
  out += "COMMANDS\n";
  // Forty blanks put the continuation text two columns to the right of the descriptions, which
  // start at column 39.
  const QString indent(40, QLatin1Char(' '));
  out += entry(QStringLiteral("restore --seed-file <path>"),
               QStringLiteral("Restore a wallet from a 12-word phrase (headless)."), 39);
  out += toStd(indent + QStringLiteral("Or pipe it:  echo \"<12 words>\" | … restore --pin <n>")) +
         "\n";
  out += toStd(indent + QStringLiteral("Needs --pin to encrypt the key at rest.")) + "\n";
  const std::array<std::pair<const char*, const char*>, 10> commands{{
      {"status", "Wallet identity, relay, and balance"},
      {"balance", "Print balance in MOX (plain — for scripts)"},
      {"send --to <quendal-id> --amount <n>", "Send MOX  [--memo <text>]"},
      {"history      [--limit <n>]", "Recent transactions (local cache, default 20)"},
      {"contacts", "Local contact list"},
      {"msg --to <id> \"<text>\"", "Send a message"},
      {"msg --list   [--with <id>]", "List conversations or messages  [--limit <n>]"},
      {"node", "Relay reachability probe"},
      {"node on      [--data <folder>]", "Start this computer's full node (it keeps running)"},
      {"node off", "Stop the node that node on started"},
  }};
  for (const auto& [left, description] : commands) {
    out += entry(QString::fromUtf8(left), QString::fromUtf8(description), 39);
  }
  out += "\nGLOBAL FLAGS\n";
  out += entry(QStringLiteral("--pin <code>"),
               QStringLiteral("Supply PIN non-interactively (required if wallet PIN is on)"), 21);
  // The ellipsis is one QChar but three UTF-8 bytes, so padding is done on QString; counting bytes
  // would pull this description out of line.
  out += entry(QStringLiteral("--node <wss://…>"),
               QStringLiteral("Override relay URL for this call"), 21);
  out += entry(QStringLiteral("--json"),
               QStringLiteral("Machine-readable JSON output (for scripting)"), 21);
  out += "\nNODE PORTS (environment of node on and node status)\n";
  for (const auto& [name, use] : std::array<std::pair<const char*, const char*>, 4>{{
           {"MOX_PORT", "Citizens (443)"},
           {"SYNC_PORT", "Other nodes (7771)"},
           {"MOX_HTTP_PORT", "Public HTTP (80)"},
           {"DASHBOARD_PORT", "Dashboard on 127.0.0.1 (8080)"},
       }}) {
    out += entry(QString::fromUtf8(name), QString::fromUtf8(use), 21);
  }
  out += "  Ports below 1024 need root, or: sudo setcap cap_net_bind_service=+ep <mox-node>\n";
  out += "\nEXAMPLES\n";
  for (const char* example : {
           "status --pin 6083",
           "balance --pin 6083",
           "send --to MOX-EC23457EB9695138 --amount 10 --pin 6083",
           // No alias look-up exists: recipients are always citizen IDs.
           "send --to MOX-5E5F0A7C9B3D2E10 --amount 5 --memo \"coffee\" --pin 6083",
           "history --limit 5 --pin 6083",
           "msg --to MOX-EC23457EB9695138 \"Hello from the CLI\" --pin 6083",
           "msg --list --pin 6083",
           "msg --list --with MOX-EC23457EB9695138 --limit 10 --pin 6083",
           "contacts --json --pin 6083",
           "node",
       }) {
    out += "  " + toStd(ex) + example + "\n";
  }
  out += "\nEXCHANGE (P2P MOX⇄fiat marketplace)\n";
  const QString exchange = QStringLiteral("MoxNode.exe --cli exchange ");
  const std::array<std::pair<const char*, const char*>, 9> trades{{
      {"orders", "Open order book"},
      {"mine", "My listings (any status)"},
      {"create --amount 5 --memo \"OTC\" --payment \"Bank transfer\"", ""},
      {"chat --order ORD-… [--buyer MOX-…]", ""},
      {"chat-send --order ORD-… --to MOX-… \"message\"", ""},
      {"threads --order ORD-…", "Seller inbox"},
      {"fill --order ORD-… [--agreed 120]", ""},
      {"confirm --order ORD-…", "Seller: fiat received"},
      {"cancel --order ORD-…", ""},
  }};
  for (const auto& [left, description] : trades) {
    const QString command = exchange + QString::fromUtf8(left);
    // Without a description the command is printed alone, which avoids trailing padding.
    if (*description == '\0') {
      out += "  " + toStd(command) + "\n";
    } else {
      out += entry(command, QString::fromUtf8(description), 62);
    }
  }
  out += "\nSCRIPTING (PowerShell)\n";
  out += "  $bal = (MoxNode.exe --cli balance --pin 6083).Trim()\n";
  out += "  Write-Host \"Balance: $bal MOX\"\n\n";
  return out;
}

// Integer arithmetic throughout, so no seed is lost: 2000000 gives "2", -1500000 gives "-1.500000"
// and 1 gives "0.000001".
std::string fmtMox(std::int64_t seeds) {
  const bool negative = seeds < 0;
  // Negated as unsigned, because the lowest 64-bit value has no positive counterpart and negating
  // it as signed would overflow.
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(seeds) : static_cast<std::uint64_t>(seeds);
  const std::uint64_t whole = magnitude / 1'000'000;
  const std::uint64_t fraction = magnitude % 1'000'000;
  std::string out = (negative ? "-" : "") + std::to_string(whole);
  if (fraction != 0) {
    char digits[8];
    // The zero padding carries the value: 50 seeds must read .000050, not .50. The remainder is
    // below a million, so six digits and the terminator fit.
    std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(fraction));
    out += ".";
    out += digits;
  }
  return out;
}

std::string fmtReal(double value) {
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(value)) return "null";
  // Shortest round-trip digits, in fixed notation.
  char digits[400];
  // Fixed notation can be long: 5e-324 takes 326 characters, hence the large buffer.
  const auto written =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
  std::string out(digits, written.ptr);
  // to_chars writes 10.0 as "10"; the suffix keeps it recognisable as a real number.
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

namespace {

// Walks objects and arrays itself, because the library's own dump would write the reals in its
// format. Only strings, integers, booleans and null are left to it.
void dumpInto(const Json& value, std::string& out) {
  const auto text = [](const Json& scalar) {
    // With replace, invalid UTF-8 becomes the replacement character; the default handler would
    // throw.
    return scalar.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      // The key is wrapped as a JSON string so that quotes and control characters in it are
      // escaped.
      out += text(Json(it.key()));
      out += ':';
      dumpInto(it.value(), out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ',';
      first = false;
      dumpInto(element, out);
    }
    out += ']';
  } else if (value.is_number_float()) {
    out += fmtReal(value.get<double>());
  } else {
    out += text(value);
  }
}

}  // namespace

std::string dumpJson(const Json& value) {
  std::string out;
  dumpInto(value, out);
  return out;
}

std::optional<double> parseDecimal(const QString& text) {
  bool ok = false;
  const double value = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> parseCoins(const QString& text) {
  const auto value = parseDecimal(text);
  if (!value || !(*value > 0)) return std::nullopt;
  const double seeds = std::round(*value * 1'000'000.0);  // halves away from zero
  // Tested after rounding: 0.0000004 coins rounds to 0 seeds and is refused. The upper bound lies
  // just below the 64-bit maximum, since casting a larger double would be undefined.
  if (seeds < 1 || !(seeds < 9.2e18)) return std::nullopt;
  return static_cast<std::int64_t>(seeds);
}

// Meant for text that parseCoins has already refused. "abc", "0" and "-3" get the second message.
std::string coinsProblem(const QString& text) {
  const auto value = parseDecimal(text);
  return value && *value > 0 ? "the smallest amount is 0.000001 MOX (1 seed)."
                             : "must be a positive number.";
}

// Values beyond 64 bits are refused, and so is any fraction, even "5.0".
std::optional<std::int64_t> parseInteger(const QString& text) {
  bool ok = false;
  const qlonglong value = text.trimmed().toLongLong(&ok);
  if (!ok) return std::nullopt;
  return value;
}

QString localDateTime(std::int64_t ms) {
  return QDateTime::fromMSecsSinceEpoch(ms).toLocalTime().toString(
      QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// Width counts UTF-16 units, so a character outside the basic plane, such as most emoji, counts as
// two.
QString padRight(const QString& text, int width) {
  return text.size() >= width ? text : text + QString(width - text.size(), QLatin1Char(' '));
}

QString cleanRemote(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    // Line feeds and tabs go as well, with no blank in their place: "a\nb" becomes "ab". Of a
    // colour sequence only the escape character goes, and the rest stays as plain text.
    if (u < 0x20 || u == 0x7F || (u >= 0x80 && u <= 0x9F)) continue;
    out += c;
  }
  return out;
}

// Decoded first because the C1 range has to be tested on characters: in UTF-8 the bytes 0x80 to
// 0x9F are ordinary parts of other characters, such as the middle byte of the euro sign.
std::string cleanRemote(std::string_view utf8) {
  return toStd(cleanRemote(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()))));
}

// An object without a string under "text" is previewed as its raw JSON. Control characters other
// than line feeds stay in the result. Cleaning the content beforehand would miss those written as
// JSON escapes, which turn into real characters only on parsing.
QString msgPreview(const QString& content) {
  if (content.isEmpty()) return {};
  QString text = content;
  const auto parsed = json::parse(content.toStdString());
  if (parsed && parsed->is_object()) {
    const auto it = parsed->find("text");
    if (it != parsed->end() && it->is_string())
      text = QString::fromStdString(it->get<std::string>());
  }
  text.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return text.left(60);
}

// The random half keeps apart IDs made within the same millisecond. For nowMs = 255 the result is
// "ff-" and eight random digits.
std::string makeId(std::int64_t nowMs) {
  char head[32];
  std::snprintf(head, sizeof head, "%llx", static_cast<unsigned long long>(nowMs));
  return std::string(head) + "-" + crypto::toHex(crypto::randomBytes(4));
}

std::optional<QString> citizenIdOf(const QString& text) {
  static const QRegularExpression pattern(QStringLiteral("^MOX-[0-9A-F]{16}$"));
  // Trimmed and raised before matching, so results can be compared with ==, as _checkRecipient
  // does.
  const QString id = text.trimmed().toUpper();
  if (!pattern.match(id).hasMatch()) return std::nullopt;
  return id;
}

QString pinKey(const QString& url) {
  const QUrl parsed(url.trimmed());
  // Text without a host, such as a bare name with no scheme, has no parts to build from and serves
  // as its own key in lower case.
  if (!parsed.isValid() || parsed.host().isEmpty()) return url.trimmed().toLower();
  const int defaultPort = parsed.scheme() == QLatin1String("ws") ? 80 : 443;
  return QStringLiteral("%1://%2:%3")
      .arg(parsed.scheme().toLower(), parsed.host().toLower())
      .arg(parsed.port(defaultPort));
}

}  // namespace mox::cli
