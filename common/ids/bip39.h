#pragma once
// Recovery phrase: BIP-39 (English word list, SHA-256 checksum) between the citizen's root key
// and its words, and what a phrase derives: the root-key hash and the phrase-derived citizen ID.
// Nothing here fails: an invalid phrase gives nullopt or the empty text.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto/crypto.h"

namespace mox::ids {

class Bip39 {
 public:
  Bip39() = delete;

  static constexpr std::size_t kRootKeyBits = 128;
  static constexpr std::size_t kPhraseWords = 12;

  // 128 key bits (0 or 1, most significant bit of each byte first) → 12 words; empty unless
  // exactly 128 bits are given.
  static std::vector<std::string> bitsToMnemonic(std::span<const int> bits);
  static std::vector<std::string> bitsToMnemonic(std::span<const std::uint8_t> bits);

  // The encoder: 16 to 32 bytes (a multiple of 4) → words separated by single spaces; the empty
  // text for any other length.
  static std::string entropyToMnemonic(crypto::ByteView entropy);

  // Decodes the phrase after trimming and lower-casing each word; any word count that BIP-39
  // accepts (a valid 24-word phrase gives 32 bytes).
  static std::optional<crypto::Bytes> mnemonicToEntropyBytes(const std::vector<std::string>& words);

  // Strict: exactly 12 words, taken exactly as given (no trimming, no lower-casing).
  static bool validateMnemonic(const std::vector<std::string>& words);

  // Lower-case hex SHA-256 of the decoded entropy; empty when decoding fails.
  static std::string mnemonicToMasterKeyHash(const std::vector<std::string>& words);

  // "MOX-" + the first 16 characters of the root-key hash, upper case; empty when decoding fails.
  static std::string mnemonicToQuendalId(const std::vector<std::string>& words);

  // The compiled-in English word list: the text (one word per line) and its 2048 words.
  static std::string_view wordListText();
  static const std::vector<std::string_view>& wordList();
};

}  // namespace mox::ids
