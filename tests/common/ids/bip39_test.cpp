#include "common/ids/bip39.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "common/crypto/crypto.h"

namespace mox::ids {
namespace {

using crypto::Bytes;

std::vector<std::string> split(const std::string& phrase) {
  std::vector<std::string> words;
  std::istringstream in(phrase);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string repeat(const std::string& word, int times, const std::string& last) {
  std::string out;
  for (int i = 0; i < times; ++i) out += word + " ";
  return out + last;
}

const std::string kZeroPhrase = repeat("abandon", 11, "about");

TEST(Bip39WordList, IsTheCompiledInEnglishList) {
  // The hash of the published list, one word per line with a final newline.
  EXPECT_EQ(crypto::sha256Hex(Bip39::wordListText()),
            "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
  const auto& words = Bip39::wordList();
  ASSERT_EQ(words.size(), 2048u);
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
}

struct Vector {
  std::string entropyHex;
  std::string phrase;
};

TEST(Bip39, PublishedVectorsEncodeAndDecode) {
  const std::vector<Vector> vectors = {
      {std::string(32, '0'), kZeroPhrase},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank yellow"},
      {"80808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage above"},
      {std::string(32, 'f'), repeat("zoo", 11, "wrong")},
      {"9e885d952ad362caeb4efe34a8e91bd2",
       "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic"},
      {"8080808080808080808080808080808080808080",
       "letter advice cage absurd amount doctor acoustic avoid letter advice cage absurd amount "
       "doctor accident"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank year wave sausage "
       "worth useful legal will"},
      {"f585c11aec520db57dd353c69554b21a89b20fb0650966fa0a9d6f74fd989d8f",
       "void come effort suffer camp survey warrior heavy shoot primary clutch crush open amazing "
       "screen patrol group space point ten exist slush involve unfold"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.entropyHex);
    const Bytes entropy = *crypto::fromHex(v.entropyHex);
    EXPECT_EQ(Bip39::entropyToMnemonic(crypto::asBytes(entropy)), v.phrase);
    const auto decoded = Bip39::mnemonicToEntropyBytes(split(v.phrase));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, entropy);
    // The strict check accepts only the 12-word root-key phrase.
    EXPECT_EQ(Bip39::validateMnemonic(split(v.phrase)), entropy.size() == 16);
  }
}

TEST(Bip39, EntropyOfUnsupportedLengthEncodesToNothing) {
  for (std::size_t size : {0u, 12u, 15u, 17u, 36u}) {
    EXPECT_EQ(Bip39::entropyToMnemonic(crypto::asBytes(Bytes(size, 1))), "") << size;
  }
}

TEST(Bip39, BitsAreReadMostSignificantFirst) {
  EXPECT_EQ(Bip39::bitsToMnemonic(std::vector<int>(128, 0)), split(kZeroPhrase));

  // 0x7f in every byte: the first bit of each byte is 0, the other seven are 1.
  std::vector<int> bits(128, 1);
  for (std::size_t i = 0; i < bits.size(); i += 8) bits[i] = 0;
  EXPECT_EQ(Bip39::bitsToMnemonic(bits),
            split("legal winner thank year wave sausage worth useful legal winner thank yellow"));

  std::vector<std::uint8_t> byteBits(128, 0);
  for (std::size_t i = 0; i < byteBits.size(); i += 8) byteBits[i] = 1;  // 0x80 in every byte
  EXPECT_EQ(
      Bip39::bitsToMnemonic(byteBits),
      split("letter advice cage absurd amount doctor acoustic avoid letter advice cage above"));

  EXPECT_TRUE(Bip39::bitsToMnemonic(std::vector<int>(127, 0)).empty());
  EXPECT_TRUE(Bip39::bitsToMnemonic(std::vector<int>(129, 0)).empty());
}

TEST(Bip39, RandomRootKeysRoundTrip) {
  for (int i = 0; i < 20; ++i) {
    const Bytes rootKey = crypto::randomBytes(16);
    std::vector<int> bits;
    for (std::size_t b = 0; b < 128; ++b) bits.push_back((rootKey[b / 8] >> (7 - b % 8)) & 1);
    const auto words = Bip39::bitsToMnemonic(bits);
    ASSERT_EQ(words.size(), 12u);
    EXPECT_TRUE(Bip39::validateMnemonic(words));
    EXPECT_EQ(Bip39::mnemonicToEntropyBytes(words), rootKey);
    EXPECT_EQ(Bip39::mnemonicToMasterKeyHash(words), crypto::sha256Hex(crypto::asBytes(rootKey)));
  }
}

TEST(Bip39, DerivesRootKeyHashAndCitizenId) {
  const auto words = split(kZeroPhrase);
  // SHA-256 of 16 zero bytes.
  EXPECT_EQ(Bip39::mnemonicToMasterKeyHash(words),
            "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb");
  EXPECT_EQ(Bip39::mnemonicToQuendalId(words), "MOX-374708FFF7719DD5");
}

TEST(Bip39, TypedPhraseIsNormalisedForConversionButNotForValidation) {
  auto typed = split(kZeroPhrase);
  typed[0] = "  Abandon";
  typed[5] = "ABANDON\t";
  typed[11] = " about ";

  EXPECT_EQ(Bip39::mnemonicToEntropyBytes(typed), Bytes(16, 0));
  EXPECT_EQ(Bip39::mnemonicToMasterKeyHash(typed),
            "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb");
  EXPECT_EQ(Bip39::mnemonicToQuendalId(typed), "MOX-374708FFF7719DD5");
  EXPECT_FALSE(Bip39::validateMnemonic(typed));
  EXPECT_TRUE(Bip39::validateMnemonic(split(kZeroPhrase)));
}

TEST(Bip39, InvalidPhrasesFailEverywhere) {
  const auto valid = split(kZeroPhrase);
  auto elevenWords = valid;
  elevenWords.pop_back();
  auto thirteenWords = valid;
  thirteenWords.push_back("abandon");
  auto badChecksum = valid;
  badChecksum.back() = "abandon";  // a list word, wrong checksum bits
  auto notAWord = valid;
  notAWord[3] = "abandonx";
  auto emptyWord = valid;
  emptyWord[3] = "";

  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"11 words", elevenWords}, {"13 words", thirteenWords}, {"bad checksum", badChecksum},
      {"not a word", notAWord},  {"empty word", emptyWord},   {"no words", {}},
  };
  for (const auto& [name, words] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(Bip39::validateMnemonic(words));
    EXPECT_FALSE(Bip39::mnemonicToEntropyBytes(words).has_value());
    EXPECT_EQ(Bip39::mnemonicToMasterKeyHash(words), "");
    EXPECT_EQ(Bip39::mnemonicToQuendalId(words), "");
  }
}

}  // namespace
}  // namespace mox::ids
