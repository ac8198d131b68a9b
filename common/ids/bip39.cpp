/*
 * Encodes key bytes as a checksummed word phrase, decodes phrases back, and derives a hash and an
 * ID from them. Both directions share one index over the compiled-in list, read by position when
 * encoding and by word when decoding. The bit-array entry points pack their bits and go through
 * the byte encoder, while the phrase readers join their words and meet in decodePhrase. The hash
 * builds on the decoder and the ID on the hash, so a failed decode travels up as empty text.
 */
#include "common/ids/bip39.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>

// The BIP-39 English word list (2048 words, as published with BIP-39), compiled in from
// common/ids/bip39_english.txt.
#include "mox/bip39_words.h"

namespace mox::ids {

namespace {

constexpr std::size_t kWordCount = 2048;
constexpr std::size_t kBitsPerWord = 11;
constexpr std::size_t kMinEntropyBytes = 16;
constexpr std::size_t kMaxEntropyBytes = 32;

// Both members hold views into the compiled-in text, which lives as long as the program, so no
// word is copied.
struct WordIndex {
  std::vector<std::string_view> words;
  std::unordered_map<std::string_view, std::uint16_t> positions;

  WordIndex() {
    const std::string_view text = Bip39::wordListText();
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      words.push_back(text.substr(start, end - start));
      // Skips the newline; after a final newline start equals the text size, so no empty last word
      // is added.
      start = end + 1;
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      positions.emplace(words[i], static_cast<std::uint16_t>(i));
    }
  }
};

// Built on first use; a function-local static is initialised once even under concurrent calls.
const WordIndex& wordIndex() {
  static const WordIndex index;
  return index;
}

bool validEntropySize(std::size_t bytes) {
  return bytes >= kMinEntropyBytes && bytes <= kMaxEntropyBytes && bytes % 4 == 0;
}

// Bit 0 is the top bit of byte 0; bit 10, for example, is byte 1 shifted right by 5.
bool bitAt(crypto::ByteView bytes, std::size_t i) {
  return (bytes[i / 8] >> (7 - i % 8)) & 1;
}

// Keeps empty parts: a doubled space or an empty text yields an empty word, which the list lookup
// then refuses.
std::vector<std::string_view> splitOnSpace(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(' ', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// BIP-39 decoding of a phrase text whose words are separated by single spaces: every word must
// be in the list, the bit length must split into entropy (16 to 32 bytes, a multiple of 4)
// and its SHA-256 checksum (one bit per 32 bits of entropy), and the checksum must match.
std::optional<crypto::Bytes> decodePhrase(std::string_view phrase) {
  const std::vector<std::string_view> words = splitOnSpace(phrase);
  // Three words carry 33 bits, 32 of entropy and 1 of checksum, so only a multiple of three splits
  // evenly.
  if (words.size() % 3 != 0) return std::nullopt;
  const auto& positions = wordIndex().positions;
  std::vector<bool> bits;
  bits.reserve(words.size() * kBitsPerWord);
  for (std::string_view word : words) {
    const auto it = positions.find(word);
    if (it == positions.end()) return std::nullopt;
    // Pushes the word's 11-bit position from the highest bit down, the order in which the encoder
    // reads them.
    for (int b = kBitsPerWord - 1; b >= 0; --b) bits.push_back((it->second >> b) & 1);
  }
  // 12 words give 132 bits: 132 / 33 * 32 = 128 bits of entropy, leaving 4 for the checksum.
  const std::size_t entropyBits = bits.size() / 33 * 32;
  // Rejects counts that divide by three but are too short or too long: 3 words would give 4 bytes,
  // 27 words 36.
  if (!validEntropySize(entropyBits / 8)) return std::nullopt;
  crypto::Bytes entropy(entropyBits / 8, 0);
  for (std::size_t i = 0; i < entropyBits; ++i) {
    if (bits[i]) entropy[i / 8] |= static_cast<std::uint8_t>(1 << (7 - i % 8));
  }
  const crypto::Bytes checksum = crypto::sha256(crypto::asBytes(entropy));
  for (std::size_t i = entropyBits; i < bits.size(); ++i) {
    if (bits[i] != bitAt(crypto::asBytes(checksum), i - entropyBits)) return std::nullopt;
  }
  return entropy;
}

// A word that itself contains a space counts as two once decodePhrase splits the text again.
std::string joinWords(const std::vector<std::string>& words) {
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += ' ';
    text += words[i];
  }
  return text;
}

std::string trimAndLower(std::string_view word) {
  // The cast matters because the cctype functions are undefined for negative char values.
  const auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!word.empty() && isBlank(word.front())) word.remove_prefix(1);
  while (!word.empty() && isBlank(word.back())) word.remove_suffix(1);
  std::string out(word);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <typename Bit>
std::vector<std::string> bitsToWords(std::span<const Bit> bits) {
  // Returning here also keeps splitOnSpace from turning an empty phrase into one empty word.
  if (bits.size() != Bip39::kRootKeyBits) return {};
  crypto::Bytes rootKey(Bip39::kRootKeyBits / 8, 0);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    // Only the value 1 sets a bit; anything else counts as 0.
    if (bits[i] == 1) rootKey[i / 8] |= static_cast<std::uint8_t>(1 << (7 - i % 8));
  }
  const std::string phrase = Bip39::entropyToMnemonic(crypto::asBytes(rootKey));
  crypto::wipe(rootKey);
  std::vector<std::string> words;
  for (std::string_view word : splitOnSpace(phrase)) words.emplace_back(word);
  return words;
}

}  // namespace

std::string_view Bip39::wordListText() {
  return {detail::kBip39EnglishText, sizeof(detail::kBip39EnglishText) - 1};
}

const std::vector<std::string_view>& Bip39::wordList() {
  return wordIndex().words;
}

std::string Bip39::entropyToMnemonic(crypto::ByteView entropy) {
  if (!validEntropySize(entropy.size())) return {};
  const crypto::Bytes checksum = crypto::sha256(entropy);
  const std::size_t entropyBits = entropy.size() * 8;
  // One checksum bit per 32 entropy bits: 16 bytes give 128 + 4 = 132 bits, or 12 words.
  const std::size_t totalBits = entropyBits + entropyBits / 32;
  const auto& words = wordIndex().words;
  std::string phrase;
  for (std::size_t w = 0; w < totalBits / kBitsPerWord; ++w) {
    std::size_t index = 0;
    for (std::size_t b = 0; b < kBitsPerWord; ++b) {
      const std::size_t i = w * kBitsPerWord + b;
      // Past the entropy, the bits come from the front of its SHA-256.
      const bool bit =
          i < entropyBits ? bitAt(entropy, i) : bitAt(crypto::asBytes(checksum), i - entropyBits);
      index = (index << 1) | (bit ? 1 : 0);
    }
    if (w > 0) phrase += ' ';
    phrase += words.at(index);
  }
  return phrase;
}

std::vector<std::string> Bip39::bitsToMnemonic(std::span<const int> bits) {
  return bitsToWords(bits);
}

std::vector<std::string> Bip39::bitsToMnemonic(std::span<const std::uint8_t> bits) {
  return bitsToWords(bits);
}

std::optional<crypto::Bytes> Bip39::mnemonicToEntropyBytes(const std::vector<std::string>& words) {
  std::vector<std::string> normalised;
  normalised.reserve(words.size());
  for (const std::string& word : words) normalised.push_back(trimAndLower(word));
  return decodePhrase(joinWords(normalised));
}

bool Bip39::validateMnemonic(const std::vector<std::string>& words) {
  // Counts list elements before joining, so longer phrases that the decoder accepts are refused
  // here.
  if (words.size() != kPhraseWords) return false;
  return decodePhrase(joinWords(words)).has_value();
}

std::string Bip39::mnemonicToMasterKeyHash(const std::vector<std::string>& words) {
  std::optional<crypto::Bytes> entropy = mnemonicToEntropyBytes(words);
  if (!entropy) return {};
  std::string hash = crypto::sha256Hex(crypto::asBytes(*entropy));
  // The decoded key is wiped as soon as its hash exists.
  crypto::wipe(*entropy);
  return hash;
}

std::string Bip39::mnemonicToQuendalId(const std::vector<std::string>& words) {
  const std::string hash = mnemonicToMasterKeyHash(words);
  if (hash.empty()) return {};
  std::string id = "MOX-" + hash.substr(0, 16);
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

}  // namespace mox::ids
