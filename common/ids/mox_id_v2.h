#pragma once
// Citizen ID of an enrolled citizen and the mobile-country-code (MCC) lookups around it.
//
// An enrolled ID is "MOX-" + 2 hex + 3-digit MCC + 11 hex (hex upper case), built from the
// root-key hash and the device's MCC. The MCC inside an ID is turned back into a country name
// for display. Nothing here fails: every lookup falls back ("999", nullopt, "Unknown").

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mox::ids {

class MoxIdV2 {
 public:
  MoxIdV2() = delete;

  struct CountryEntry {
    std::string_view alpha2;  // ISO 3166-1 alpha-2, upper case
    std::string_view mcc;     // the lowest MCC of that country in the name table
  };
  struct NameEntry {
    std::string_view mcc;
    std::string_view name;
  };

  // Asks the SIM for its MCC; nullopt (or a throw) when there is no SIM or no answer.
  using SimMccReader = std::function<std::optional<std::string>()>;

  static constexpr std::string_view kPrefix = "MOX-";
  static constexpr std::string_view kFallbackMcc = "999";
  static constexpr std::string_view kUnknownCountry = "Unknown";

  // "MOX-" + hash[0..2) + MCC left-padded with "0" to 3 + hash[2..13), hash upper-cased.
  static std::string generate(std::string_view keyHash, std::string_view mcc);

  // The SIM's answer when it is exactly three decimal digits; else the country of the locale
  // name ("de_DE": the part after the last "_"); else "999".
  static std::string getDeviceMcc(const SimMccReader& readSim, std::string_view localeName);

  // The three digits after the first two hex characters of an ID of the enrolled length.
  static std::optional<std::string> extractMcc(std::string_view id);

  // The country of the MCC inside the ID, or "Unknown".
  static std::string getCountryName(std::string_view id);

  static std::optional<std::string> countryMcc(std::string_view alpha2);  // upper case
  static std::optional<std::string> mccCountryName(std::string_view mcc);

  static std::span<const CountryEntry> countryTable();  // in MCC order
  static std::span<const NameEntry> nameTable();        // in MCC order

 private:
  static std::optional<std::string> _readSimMcc(const SimMccReader& readSim);
};

}  // namespace mox::ids
