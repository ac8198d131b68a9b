#pragma once
// What the vault pages write about vaults and councils: amounts, status chips, dates, shortened
// IDs, vote counts, which ballot a council card offers, and node refusals in plain words. Pure
// functions over the node's records, so every page and the tests read them the same way.
//
// The node's records are read leniently: a number may come as an integer or with a fraction
// (cut towards zero), and a missing or null field counts as 0 or as empty text.

#include <QString>

#include "common/json/json.h"

namespace mox::screens::vault {

using json::Json;

// An integer field of a record: a fraction is cut towards zero; missing, null or not a number: 0.
qint64 whole(const Json& record, const char* key);
// A text field of a record; missing, null or not text: "".
QString text(const Json& record, const char* key);
// Whether a reply says `success`: true (and nothing else does).
bool succeeded(const Json& reply);

// 2 decimals from 1 coin up, else 6 ("2.50 MOX", "0.999999 MOX"); negative reads as 0.
QString formatMox(qint64 seeds);
// 2 decimals from 1 coin up, else the seed count ("2.00 MOX", "250000 seeds").
QString formatMoxSeeds(qint64 seeds);

// The status chip of a vault card.
enum class Tone { gold, blue, green, grey };
struct Chip {
  QString text;
  Tone tone;
};
Chip statusChip(const Json& vault);

// A cancelled vault whose cancellation (or, without one, its creation) lies more than seven
// whole days before `nowSeconds`; a cancelled vault without a positive time is always shown.
bool agedOut(const Json& vault, qint64 nowSeconds);
constexpr qint64 kCancelledShownDays = 7;

// "Releases: 2031-03-05", or "Releases: —" for no date.
QString releasesText(qint64 releaseDateSeconds);
// The first 8 characters of a vault id and "…".
QString shortId(const QString& id);

// ---- councils
bool isActive(const Json& council);
// "Claimant: " and the ID, cut to 14 characters and "…" when longer than 20.
QString claimantText(const QString& claimantId);
// "Expires: 2026-03-12", or "Expires: —".
QString expiresText(qint64 expiresAtSeconds);
// "0 votes cast", "1 vote cast", "3 votes cast".
QString votesCastText(qint64 total);
// What a council card offers: the three vote buttons, the "voted" line, or nothing.
enum class Ballot { buttons, voted, none };
Ballot ballot(const Json& council);

// A node refusal as the citizen reads it: the node's readable texts as they come, its codes
// (upper-case words joined by "_") in plain words, and `fallback` for none.
QString plainNodeText(const QString& error, const QString& fallback);

}  // namespace mox::screens::vault
