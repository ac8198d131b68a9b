#pragma once
// What a citizen types into a coin or price field, read back the way the coin figures of
// ui_kit/format.h write it.

#include <QString>
#include <QtGlobal>

#include <optional>

namespace mox::ui::fmt {

// A number as a citizen types it: blanks around it, a sign, digits with a point and as many
// decimals as typed, an exponent; the whole part plain ("1000") or grouped by three with
// commas as the coin figures are written ("1,000.5"). Nothing for anything else ("1,00",
// "1,0000", ",5", "1.000,5", "abc", "", "nan", "inf") or for a number too large to be finite.
// Callers refuse the signs and sizes they cannot take.
std::optional<double> typedNumber(const QString& text);
// A typed coin amount in seeds: typedNumber rounded to the seed, half away from zero; nothing
// beyond what a seed count can hold.
std::optional<qint64> typedSeeds(const QString& text);

}  // namespace mox::ui::fmt
