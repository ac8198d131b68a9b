#pragma once
// Pure pieces of the command line: argument parsing, the help text, amount and date texts,
// column padding, message previews and the cleaning of text that came from the network.
// Nothing here touches a store, a socket or the clock's test hooks.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/json.h"

namespace mox::cli {

// The parsed arguments: value options map to their text, flags to true, plus `_command`,
// `_rest` (array) and, with two or more positional words, `_msg_text`.
using Args = json::Json;

// The options that take the next argument as their value (there is no "--x=y" form).
bool isValueOption(std::string_view name);

Args parseArguments(const QStringList& arguments);

// Option helpers over a parsed map.
bool hasOption(const Args& args, const char* name);
QString optionText(const Args& args, const char* name);  // "" when absent
bool flag(const Args& args, const char* name);           // true only for a flag given as such
QStringList restWords(const Args& args);

// The whole help text, line ends included (ends with an empty line).
std::string helpText();

// Seeds → coins: six decimals when there is a fraction, none when whole.
std::string fmtMox(std::int64_t seeds);
// Coins as a real number in its shortest round-trip form, in plain decimals (0.00001, never
// 1e-05), with ".0" for a whole value.
std::string fmtReal(double value);
// Compact JSON whose real numbers are written as fmtReal writes them.
std::string dumpJson(const json::Json& value);
// A positive finite decimal number of coins → seeds, halves away from zero; nothing otherwise,
// and nothing for an amount that comes to less than one seed.
std::optional<std::int64_t> parseCoins(const QString& text);
// Why parseCoins refused `text`, as the end of a sentence.
std::string coinsProblem(const QString& text);
// A finite decimal number; nothing otherwise.
std::optional<double> parseDecimal(const QString& text);
// An integer; nothing otherwise.
std::optional<std::int64_t> parseInteger(const QString& text);

// YYYY-MM-DD HH:MM:SS.mmm in the local time zone.
QString localDateTime(std::int64_t ms);

// `text` padded with blanks to `width` characters (longer text is left as it is).
QString padRight(const QString& text, int width);

// Drops control characters (C0, DEL, C1) so that remote text cannot steer the terminal.
QString cleanRemote(const QString& text);
std::string cleanRemote(std::string_view utf8);

// The one-line preview of a stored message's content: the `text` of a JSON object, else the
// content itself; line feeds become blanks; at most 60 characters.
QString msgPreview(const QString& content);

// The current time in ms as lower-case hex, "-", and 8 random lower-case hex digits.
std::string makeId(std::int64_t nowMs);

// A citizen ID as typed ("mox-" accepted) in its canonical upper-case form; nothing for text
// that is not "MOX-" and 16 hexadecimal digits.
std::optional<QString> citizenIdOf(const QString& text);

// The node URL as a pin key: scheme, host and port, lower case.
QString pinKey(const QString& url);

}  // namespace mox::cli
