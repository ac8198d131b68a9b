/*
 * Builds enrolled IDs from a key hash and a country code, and reads the country back out of them.
 * On the way in, getDeviceMcc picks a code from the SIM, the locale or the fallback, and generate
 * places it between two pieces of the hash. On the way out, extractMcc cuts the code from its
 * fixed position and the name table turns it into text for display. The two constant tables are
 * the only shared data, and they are searched from front to back, so there is no state to set up
 * and no order of calls to keep.
 */
#include "common/ids/mox_id_v2.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

namespace mox::ids {

namespace {

// Alpha-2 country code → the lowest MCC that the name table gives that country. "AN" is the
// former Netherlands Antilles. Countries without an entry here (Faroe Islands, Greenland,
// Saint Pierre, Nauru, Wallis and Futuna, American Samoa) and "International" are only named.
constexpr std::array<MoxIdV2::CountryEntry, 206> kCountryMcc{{
    {"GR", "202"}, {"NL", "204"}, {"BE", "206"}, {"FR", "208"}, {"MC", "212"}, {"AD", "213"},
    {"ES", "214"}, {"HU", "216"}, {"BA", "218"}, {"HR", "219"}, {"RS", "220"}, {"IT", "222"},
    {"RO", "226"}, {"CH", "228"}, {"CZ", "230"}, {"SK", "231"}, {"AT", "232"}, {"GB", "234"},
    {"DK", "238"}, {"SE", "240"}, {"NO", "242"}, {"FI", "244"}, {"LT", "246"}, {"LV", "247"},
    {"EE", "248"}, {"RU", "250"}, {"UA", "255"}, {"BY", "257"}, {"MD", "259"}, {"PL", "260"},
    {"DE", "262"}, {"GI", "266"}, {"PT", "268"}, {"LU", "270"}, {"IE", "272"}, {"IS", "274"},
    {"AL", "276"}, {"MT", "278"}, {"CY", "280"}, {"GE", "282"}, {"AM", "283"}, {"BG", "284"},
    {"TR", "286"}, {"SI", "293"}, {"MK", "294"}, {"LI", "295"}, {"CA", "302"}, {"US", "310"},
    {"PR", "330"}, {"MX", "334"}, {"JM", "338"}, {"GP", "340"}, {"BB", "342"}, {"AG", "344"},
    {"KY", "346"}, {"VG", "348"}, {"BM", "350"}, {"GD", "352"}, {"MS", "354"}, {"KN", "356"},
    {"LC", "358"}, {"VC", "360"}, {"AN", "362"}, {"AW", "363"}, {"BS", "364"}, {"AI", "365"},
    {"DM", "366"}, {"CU", "368"}, {"DO", "370"}, {"HT", "372"}, {"TT", "374"}, {"TC", "376"},
    {"AZ", "400"}, {"KZ", "401"}, {"BT", "402"}, {"IN", "404"}, {"PK", "410"}, {"AF", "412"},
    {"LK", "413"}, {"MM", "414"}, {"LB", "415"}, {"JO", "416"}, {"SY", "417"}, {"IQ", "418"},
    {"KW", "419"}, {"SA", "420"}, {"YE", "421"}, {"OM", "422"}, {"AE", "424"}, {"IL", "425"},
    {"BH", "426"}, {"QA", "427"}, {"MN", "428"}, {"NP", "429"}, {"IR", "432"}, {"UZ", "434"},
    {"TJ", "436"}, {"KG", "437"}, {"TM", "438"}, {"JP", "440"}, {"KR", "450"}, {"VN", "452"},
    {"HK", "454"}, {"MO", "455"}, {"KH", "456"}, {"LA", "457"}, {"CN", "460"}, {"TW", "466"},
    {"KP", "467"}, {"BD", "470"}, {"MV", "472"}, {"MY", "502"}, {"AU", "505"}, {"ID", "510"},
    {"TL", "514"}, {"PH", "515"}, {"TH", "520"}, {"SG", "525"}, {"BN", "528"}, {"NZ", "530"},
    {"PG", "537"}, {"TO", "539"}, {"SB", "540"}, {"VU", "541"}, {"FJ", "542"}, {"KI", "545"},
    {"NC", "546"}, {"PF", "547"}, {"CK", "548"}, {"WS", "549"}, {"FM", "550"}, {"EG", "602"},
    {"DZ", "603"}, {"MA", "604"}, {"TN", "605"}, {"LY", "606"}, {"GM", "607"}, {"SN", "608"},
    {"MR", "609"}, {"ML", "610"}, {"GN", "611"}, {"CI", "612"}, {"BF", "613"}, {"NE", "614"},
    {"TG", "615"}, {"BJ", "616"}, {"MU", "617"}, {"LR", "618"}, {"SL", "619"}, {"GH", "620"},
    {"NG", "621"}, {"TD", "622"}, {"CF", "623"}, {"CM", "624"}, {"CV", "625"}, {"ST", "626"},
    {"GQ", "627"}, {"GA", "628"}, {"CG", "629"}, {"CD", "630"}, {"AO", "631"}, {"GW", "632"},
    {"SC", "633"}, {"SD", "634"}, {"RW", "635"}, {"ET", "636"}, {"SO", "637"}, {"DJ", "638"},
    {"KE", "639"}, {"TZ", "640"}, {"UG", "641"}, {"BI", "642"}, {"MZ", "643"}, {"ZM", "645"},
    {"MG", "646"}, {"RE", "647"}, {"ZW", "648"}, {"NA", "649"}, {"MW", "650"}, {"LS", "651"},
    {"BW", "652"}, {"SZ", "653"}, {"KM", "654"}, {"ZA", "655"}, {"ER", "657"}, {"SS", "659"},
    {"BZ", "702"}, {"GT", "704"}, {"SV", "706"}, {"HN", "708"}, {"NI", "710"}, {"CR", "712"},
    {"PA", "714"}, {"PE", "716"}, {"AR", "722"}, {"BR", "724"}, {"CL", "730"}, {"CO", "732"},
    {"VE", "734"}, {"BO", "736"}, {"GY", "738"}, {"EC", "740"}, {"PY", "744"}, {"SR", "746"},
    {"UY", "748"}, {"FK", "750"},
}};

// MCC → the country name shown to the citizen.
constexpr std::array<MoxIdV2::NameEntry, 223> kMccName{{
    {"202", "Greece"},
    {"204", "Netherlands"},
    {"206", "Belgium"},
    {"208", "France"},
    {"212", "Monaco"},
    {"213", "Andorra"},
    {"214", "Spain"},
    {"216", "Hungary"},
    {"218", "Bosnia"},
    {"219", "Croatia"},
    {"220", "Serbia"},
    {"222", "Italy"},
    {"226", "Romania"},
    {"228", "Switzerland"},
    {"230", "Czech Republic"},
    {"231", "Slovakia"},
    {"232", "Austria"},
    {"234", "United Kingdom"},
    {"238", "Denmark"},
    {"240", "Sweden"},
    {"242", "Norway"},
    {"244", "Finland"},
    {"246", "Lithuania"},
    {"247", "Latvia"},
    {"248", "Estonia"},
    {"250", "Russia"},
    {"255", "Ukraine"},
    {"257", "Belarus"},
    {"259", "Moldova"},
    {"260", "Poland"},
    {"262", "Germany"},
    {"266", "Gibraltar"},
    {"268", "Portugal"},
    {"270", "Luxembourg"},
    {"272", "Ireland"},
    {"274", "Iceland"},
    {"276", "Albania"},
    {"278", "Malta"},
    {"280", "Cyprus"},
    {"282", "Georgia"},
    {"283", "Armenia"},
    {"284", "Bulgaria"},
    {"286", "Turkey"},
    {"288", "Faroe Islands"},
    {"290", "Greenland"},
    {"293", "Slovenia"},
    {"294", "North Macedonia"},
    {"295", "Liechtenstein"},
    {"302", "Canada"},
    {"308", "Saint Pierre"},
    {"310", "United States"},
    {"311", "United States"},
    {"312", "United States"},
    {"313", "United States"},
    {"314", "United States"},
    {"315", "United States"},
    {"316", "United States"},
    {"330", "Puerto Rico"},
    {"334", "Mexico"},
    {"338", "Jamaica"},
    {"340", "Guadeloupe"},
    {"342", "Barbados"},
    {"344", "Antigua"},
    {"346", "Cayman Islands"},
    {"348", "British Virgin Islands"},
    {"350", "Bermuda"},
    {"352", "Grenada"},
    {"354", "Montserrat"},
    {"356", "Saint Kitts"},
    {"358", "Saint Lucia"},
    {"360", "Saint Vincent"},
    {"362", "Netherlands Antilles"},
    {"363", "Aruba"},
    {"364", "Bahamas"},
    {"365", "Anguilla"},
    {"366", "Dominica"},
    {"368", "Cuba"},
    {"370", "Dominican Republic"},
    {"372", "Haiti"},
    {"374", "Trinidad and Tobago"},
    {"376", "Turks and Caicos"},
    {"400", "Azerbaijan"},
    {"401", "Kazakhstan"},
    {"402", "Bhutan"},
    {"404", "India"},
    {"405", "India"},
    {"410", "Pakistan"},
    {"412", "Afghanistan"},
    {"413", "Sri Lanka"},
    {"414", "Myanmar"},
    {"415", "Lebanon"},
    {"416", "Jordan"},
    {"417", "Syria"},
    {"418", "Iraq"},
    {"419", "Kuwait"},
    {"420", "Saudi Arabia"},
    {"421", "Yemen"},
    {"422", "Oman"},
    {"424", "UAE"},
    {"425", "Israel"},
    {"426", "Bahrain"},
    {"427", "Qatar"},
    {"428", "Mongolia"},
    {"429", "Nepal"},
    {"430", "UAE"},
    {"432", "Iran"},
    {"434", "Uzbekistan"},
    {"436", "Tajikistan"},
    {"437", "Kyrgyzstan"},
    {"438", "Turkmenistan"},
    {"440", "Japan"},
    {"441", "Japan"},
    {"450", "South Korea"},
    {"452", "Vietnam"},
    {"454", "Hong Kong"},
    {"455", "Macao"},
    {"456", "Cambodia"},
    {"457", "Laos"},
    {"460", "China"},
    {"461", "China"},
    {"466", "Taiwan"},
    {"467", "North Korea"},
    {"470", "Bangladesh"},
    {"472", "Maldives"},
    {"502", "Malaysia"},
    {"505", "Australia"},
    {"510", "Indonesia"},
    {"514", "East Timor"},
    {"515", "Philippines"},
    {"520", "Thailand"},
    {"525", "Singapore"},
    {"528", "Brunei"},
    {"530", "New Zealand"},
    {"536", "Nauru"},
    {"537", "Papua New Guinea"},
    {"539", "Tonga"},
    {"540", "Solomon Islands"},
    {"541", "Vanuatu"},
    {"542", "Fiji"},
    {"543", "Wallis and Futuna"},
    {"544", "American Samoa"},
    {"545", "Kiribati"},
    {"546", "New Caledonia"},
    {"547", "French Polynesia"},
    {"548", "Cook Islands"},
    {"549", "Samoa"},
    {"550", "Micronesia"},
    {"602", "Egypt"},
    {"603", "Algeria"},
    {"604", "Morocco"},
    {"605", "Tunisia"},
    {"606", "Libya"},
    {"607", "Gambia"},
    {"608", "Senegal"},
    {"609", "Mauritania"},
    {"610", "Mali"},
    {"611", "Guinea"},
    {"612", "Ivory Coast"},
    {"613", "Burkina Faso"},
    {"614", "Niger"},
    {"615", "Togo"},
    {"616", "Benin"},
    {"617", "Mauritius"},
    {"618", "Liberia"},
    {"619", "Sierra Leone"},
    {"620", "Ghana"},
    {"621", "Nigeria"},
    {"622", "Chad"},
    {"623", "Central African Republic"},
    {"624", "Cameroon"},
    {"625", "Cape Verde"},
    {"626", "Sao Tome"},
    {"627", "Equatorial Guinea"},
    {"628", "Gabon"},
    {"629", "Congo"},
    {"630", "DR Congo"},
    {"631", "Angola"},
    {"632", "Guinea-Bissau"},
    {"633", "Seychelles"},
    {"634", "Sudan"},
    {"635", "Rwanda"},
    {"636", "Ethiopia"},
    {"637", "Somalia"},
    {"638", "Djibouti"},
    {"639", "Kenya"},
    {"640", "Tanzania"},
    {"641", "Uganda"},
    {"642", "Burundi"},
    {"643", "Mozambique"},
    {"645", "Zambia"},
    {"646", "Madagascar"},
    {"647", "Reunion"},
    {"648", "Zimbabwe"},
    {"649", "Namibia"},
    {"650", "Malawi"},
    {"651", "Lesotho"},
    {"652", "Botswana"},
    {"653", "Swaziland"},
    {"654", "Comoros"},
    {"655", "South Africa"},
    {"657", "Eritrea"},
    {"659", "South Sudan"},
    {"702", "Belize"},
    {"704", "Guatemala"},
    {"706", "El Salvador"},
    {"708", "Honduras"},
    {"710", "Nicaragua"},
    {"712", "Costa Rica"},
    {"714", "Panama"},
    {"716", "Peru"},
    {"722", "Argentina"},
    {"724", "Brazil"},
    {"730", "Chile"},
    {"732", "Colombia"},
    {"734", "Venezuela"},
    {"736", "Bolivia"},
    {"738", "Guyana"},
    {"740", "Ecuador"},
    {"744", "Paraguay"},
    {"746", "Suriname"},
    {"748", "Uruguay"},
    {"750", "Falkland Islands"},
    {"999", "International"},
}};

// A short initialiser list would leave empty trailing entries without a compiler error.
static_assert(std::all_of(kCountryMcc.begin(), kCountryMcc.end(),
                          [](const MoxIdV2::CountryEntry& e) {
                            // An entry left out of the list would be value-initialised with empty
                            // views, so its sizes would be 0 and the build would stop here. A
                            // mistyped code of the wrong length is caught in the same way, but a
                            // wrong code of the right length is not.
                            return e.alpha2.size() == 2 && e.mcc.size() == 3;
                          }));
// The same guard for the name table. Names vary in length, so they only have to be non-empty.
static_assert(std::all_of(kMccName.begin(), kMccName.end(), [](const MoxIdV2::NameEntry& e) {
  return e.mcc.size() == 3 && !e.name.empty();
}));

// Made up of 2 hash characters, 3 MCC digits and 11 more hash characters. extractMcc relies on
// this total, so it has to change together with the slices in generate.
constexpr std::size_t kEnrolledIdBodyLength = 16;  // characters after "MOX-"
constexpr std::size_t kMccLength = 3;

// True for an empty text as well, so both callers check the length separately. Comparing with '0'
// and '9' keeps the answer independent of the C locale.
bool isDecimal(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Used for the hash, so that IDs come out in one case, and for the locale region, because the
// country table is matched exactly. The cast to unsigned char is needed because toupper is
// undefined for negative char values.
std::string toUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Clamped substring: a short hash gives a short ID rather than an exception.
std::string_view slice(std::string_view text, std::size_t from, std::size_t count) {
  // substr throws when the start lies beyond the end, so that case is answered with an empty view
  // first. A count that runs past the end needs no check, since substr shortens it by itself.
  if (from >= text.size()) return {};
  return text.substr(from, count);
}

}  // namespace

// With a hash starting "a1b2c3d4e5f60" and MCC "262" the parts are "A1", "262" and "B2C3D4E5F60",
// giving "MOX-A1262B2C3D4E5F60", 20 characters in all. A hash shorter than 13 characters gives a
// shorter ID, which extractMcc then refuses because of its length. The same hash and MCC give the
// same ID each time.
std::string MoxIdV2::generate(std::string_view keyHash, std::string_view mcc) {
  const std::string hash = toUpper(keyHash);
  std::string paddedMcc(mcc);
  // "7" becomes "007". The size test has to come first, because the unsigned subtraction would
  // wrap around for a longer text. An MCC of more than three characters is neither cut nor
  // refused, and nothing here checks that it consists of digits.
  if (paddedMcc.size() < kMccLength) paddedMcc.insert(0, kMccLength - paddedMcc.size(), '0');
  std::string id(kPrefix);
  id += slice(hash, 0, 2);
  id += paddedMcc;
  id += slice(hash, 2, 11);
  return id;
}

// Reduces whatever the reader does to two outcomes, a well-formed code or nullopt, so getDeviceMcc
// needs no error handling of its own.
std::optional<std::string> MoxIdV2::_readSimMcc(const SimMccReader& readSim) {
  // Calling an empty std::function would throw std::bad_function_call, so having no reader is
  // treated as having no SIM.
  if (!readSim) return std::nullopt;
  try {
    std::optional<std::string> answer = readSim();
    // Both tests are needed: the length alone would let letters through, and the digit test alone
    // would accept an empty or overlong answer. The code is not looked up in the name table, so a
    // well-formed code without an entry there is still returned.
    if (answer && answer->size() == kMccLength && isDecimal(*answer)) return answer;
  } catch (const std::exception&) {
    // A failing SIM channel only means "no SIM answer": the locale decides.
  }
  return std::nullopt;
}

// The sources are tried in a fixed order and the first usable one wins, so a SIM from one country
// outweighs a locale from another. The result is never empty, which lets it go straight into
// generate.
std::string MoxIdV2::getDeviceMcc(const SimMccReader& readSim, std::string_view localeName) {
  if (auto sim = _readSimMcc(readSim)) return *sim;
  // The region is the last "_"-separated part of names like "de_DE" or "sr_Latn_RS".
  const auto underscore = localeName.rfind('_');
  // A name without an underscore, such as "de", has no region and goes to the fallback.
  if (underscore != std::string_view::npos) {
    // "de_DE" gives "DE" and then "262"; "sr_Latn_RS" gives "RS" and then "220". Anything after
    // the region stays attached to it, so "de_DE.UTF-8" looks up "DE.UTF-8", finds nothing and
    // falls through.
    if (auto mcc = countryMcc(toUpper(localeName.substr(underscore + 1)))) return *mcc;
  }
  // The fallback has its own row in the name table, so an ID built with it shows "International"
  // rather than "Unknown".
  return std::string(kFallbackMcc);
}

std::optional<std::string> MoxIdV2::extractMcc(std::string_view id) {
  // The ID must be exactly 4 + 16 = 20 characters long. This check also guarantees that the substr
  // below starts inside the text and finds all three characters. The prefix comparison is
  // case-sensitive.
  if (!id.starts_with(kPrefix) || id.size() != kPrefix.size() + kEnrolledIdBodyLength) {
    return std::nullopt;
  }
  // Starts at offset 4 + 2 = 6, so "MOX-A1262B2C3D4E5F60" yields "262".
  const std::string_view mcc = id.substr(kPrefix.size() + 2, kMccLength);
  // Only these three characters are tested; the hash characters on either side are not checked for
  // being hex.
  if (!isDecimal(mcc)) return std::nullopt;
  return std::string(mcc);
}

// Two different failures end in the same text: an ID that does not have the enrolled form, and a
// well-formed ID whose code has no row in the name table. A caller that must tell them apart has
// to call extractMcc itself.
std::string MoxIdV2::getCountryName(std::string_view id) {
  const auto mcc = extractMcc(id);
  if (!mcc) return std::string(kUnknownCountry);
  return mccCountryName(*mcc).value_or(std::string(kUnknownCountry));
}

// The comparison is exact, so "de" finds nothing while "DE" gives "262"; getDeviceMcc upper-cases
// the region before it asks.
std::optional<std::string> MoxIdV2::countryMcc(std::string_view alpha2) {
  const auto it = std::find_if(kCountryMcc.begin(), kCountryMcc.end(),
                               [&](const CountryEntry& e) { return e.alpha2 == alpha2; });
  if (it == kCountryMcc.end()) return std::nullopt;
  return std::string(it->mcc);
}

// Not the reverse of countryMcc, because several codes can share one name: "310" to "316" all give
// "United States", while countryMcc("US") gives only "310". Some names, such as Greenland for
// "290", have no entry in the country table at all.
std::optional<std::string> MoxIdV2::mccCountryName(std::string_view mcc) {
  const auto it = std::find_if(kMccName.begin(), kMccName.end(),
                               [&](const NameEntry& e) { return e.mcc == mcc; });
  if (it == kMccName.end()) return std::nullopt;
  return std::string(it->name);
}

// The span points at a constant with static storage, so it stays valid for the whole run and
// callers need not copy the rows.
std::span<const MoxIdV2::CountryEntry> MoxIdV2::countryTable() {
  return kCountryMcc;
}

// Holds more rows than countryTable, since it also lists the additional codes of a country and the
// places that are only named. The two tables therefore cannot be paired up by index.
std::span<const MoxIdV2::NameEntry> MoxIdV2::nameTable() {
  return kMccName;
}

}  // namespace mox::ids
