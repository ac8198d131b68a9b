#include "common/ids/mox_id_v2.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace mox::ids {
namespace {

const std::string kKeyHash = "ab12cd34ef5678901234567890abcdef1234567890abcdef1234567890abcdef";

TEST(MoxIdV2, GenerateEmbedsThePaddedMccAfterTwoHashCharacters) {
  const std::string id = MoxIdV2::generate(kKeyHash, "262");
  EXPECT_EQ(id, "MOX-AB26212CD34EF567");  // 16 characters after the prefix
  EXPECT_EQ(id.size(), 20u);
  EXPECT_EQ(MoxIdV2::generate(kKeyHash, "7"), "MOX-AB00712CD34EF567");
  EXPECT_EQ(MoxIdV2::generate(kKeyHash, "1234"), "MOX-AB123412CD34EF567");

  EXPECT_EQ(MoxIdV2::extractMcc(id), "262");
  EXPECT_EQ(MoxIdV2::getCountryName(id), "Germany");
}

TEST(MoxIdV2, GenerateWithShortHashDoesNotThrow) {
  EXPECT_EQ(MoxIdV2::generate("ab", "262"), "MOX-AB262");
  EXPECT_EQ(MoxIdV2::generate("", "262"), "MOX-262");
}

TEST(MoxIdV2, DeviceMccFromLocale) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"de_DE", "262"},      {"en_US", "310"}, {"en_GB", "234"},
      {"sr_Latn_RS", "220"}, {"de_de", "262"},  // the region is upper-cased before the lookup
      {"en-US", "999"},      {"fr", "999"},    {"", "999"},
      {"en_XX", "999"},      {"en_", "999"},   {"C", "999"},
  };
  for (const auto& [locale, mcc] : cases) {
    EXPECT_EQ(MoxIdV2::getDeviceMcc(nullptr, locale), mcc) << locale;
  }
}

TEST(MoxIdV2, DeviceMccPrefersAThreeDigitSimAnswer) {
  const auto answer = [](std::optional<std::string> text) {
    return MoxIdV2::SimMccReader([text] { return text; });
  };
  EXPECT_EQ(MoxIdV2::getDeviceMcc(answer("234"), "de_DE"), "234");
  EXPECT_EQ(MoxIdV2::getDeviceMcc(answer("001"), "de_DE"), "001");  // not checked against tables

  for (const char* bad : {"23", "2345", "23a", " 23", ""}) {
    EXPECT_EQ(MoxIdV2::getDeviceMcc(answer(bad), "de_DE"), "262") << bad;
  }
  EXPECT_EQ(MoxIdV2::getDeviceMcc(answer(std::nullopt), "de_DE"), "262");
  const MoxIdV2::SimMccReader failing = []() -> std::optional<std::string> {
    throw std::runtime_error("no SIM channel");
  };
  EXPECT_EQ(MoxIdV2::getDeviceMcc(failing, "fr"), "999");
}

TEST(MoxIdV2, ExtractMccAndCountryNameByIdShape) {
  struct Case {
    std::string id;
    std::optional<std::string> mcc;
    std::string country;
  };
  const std::vector<Case> cases = {
      {"MOX-AB31112CD34EF567", "311", "United States"},
      {"MOX-AB99912CD34EF567", "999", "International"},
      {"MOX-AB00012CD34EF567", "000", "Unknown"},  // digits, but no such MCC
      {"MOX-AB28812CD34EF567", "288", "Faroe Islands"},
      // Phrase-derived IDs: an MCC only when hex characters 2 to 4 happen to be digits.
      {"MOX-374708FFF7719DD5", "470", "Bangladesh"},
      {"MOX-87DCDE7FA6DF23E1", std::nullopt, "Unknown"},
      // Node-minted (another length) and provisional IDs carry no MCC.
      {"MOX-AB26212CD34EF56", std::nullopt, "Unknown"},
      {"MOX-AB26212CD34EF5678", std::nullopt, "Unknown"},
      {"PV-2025-A1B2C3", std::nullopt, "Unknown"},
      {"mox-AB26212CD34EF567", std::nullopt, "Unknown"},  // the prefix is case-sensitive
      {"", std::nullopt, "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MoxIdV2::extractMcc(c.id), c.mcc) << c.id;
    EXPECT_EQ(MoxIdV2::getCountryName(c.id), c.country) << c.id;
  }
}

TEST(MoxIdV2, CountryTableMapsEachCountryToItsLowestMcc) {
  ASSERT_EQ(MoxIdV2::countryTable().size(), 206u);
  ASSERT_EQ(MoxIdV2::nameTable().size(), 223u);

  const std::vector<std::pair<std::string, std::string>> samples = {
      {"GR", "202"}, {"US", "310"}, {"IN", "404"}, {"AE", "424"}, {"JP", "440"},
      {"CN", "460"}, {"FK", "750"}, {"AN", "362"}, {"DE", "262"}, {"ZA", "655"},
  };
  for (const auto& [alpha2, mcc] : samples) EXPECT_EQ(MoxIdV2::countryMcc(alpha2), mcc) << alpha2;
  EXPECT_EQ(MoxIdV2::countryMcc("us"), std::nullopt);  // keys are upper case
  EXPECT_EQ(MoxIdV2::countryMcc("FO"), std::nullopt);  // Faroe Islands: named only

  // Every country entry points at a named MCC that is the lowest one carrying that name, and
  // no MCC or country code appears twice.
  std::set<std::string_view> codes;
  std::set<std::string_view> mccs;
  for (const auto& entry : MoxIdV2::countryTable()) {
    EXPECT_TRUE(codes.insert(entry.alpha2).second) << entry.alpha2;
    EXPECT_TRUE(mccs.insert(entry.mcc).second) << entry.mcc;
    const auto name = MoxIdV2::mccCountryName(entry.mcc);
    ASSERT_TRUE(name.has_value()) << entry.alpha2;
    for (const auto& named : MoxIdV2::nameTable()) {
      if (named.name == *name) {
        EXPECT_GE(named.mcc, entry.mcc) << entry.alpha2;
      }
    }
  }

  std::set<std::string_view> namedMccs;
  for (const auto& entry : MoxIdV2::nameTable()) {
    EXPECT_TRUE(namedMccs.insert(entry.mcc).second) << entry.mcc;
  }
  EXPECT_EQ(MoxIdV2::mccCountryName("430"), "UAE");
  EXPECT_EQ(MoxIdV2::mccCountryName("316"), "United States");
  EXPECT_EQ(MoxIdV2::mccCountryName("653"), "Swaziland");
  EXPECT_EQ(MoxIdV2::mccCountryName("644"), std::nullopt);
}

}  // namespace
}  // namespace mox::ids
