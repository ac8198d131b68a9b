#include <gtest/gtest.h>

#include <thread>

#include "common/crypto/crypto.h"
#include "common/crypto/crypto_argon2.h"
#include "hex_literal.h"

namespace mox::crypto {
namespace {

using testing::hex;

TEST(Argon2id, StringVerifiesOnlyTheRightPassword) {
  const std::string hash = argon2idHashString("correct horse");
  EXPECT_TRUE(hash.starts_with("$argon2id$")) << hash;
  EXPECT_TRUE(argon2idVerifyString(hash, "correct horse"));
  EXPECT_FALSE(argon2idVerifyString(hash, "correct horsE"));
  EXPECT_FALSE(argon2idVerifyString(hash, ""));
  EXPECT_FALSE(argon2idVerifyString("not a hash", "correct horse"));
  EXPECT_FALSE(argon2idVerifyString(hash + std::string(1, '\0'), "correct horse"));
  EXPECT_NE(argon2idHashString("correct horse"), hash);  // fresh salt every time
}

TEST(Argon2id, DeriveIsDeterministicPerSalt) {
  const Bytes salt(16, 7);
  const auto a = argon2idDerive("pw", salt, 32);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(argon2idDerive("pw", salt, 32), a);
  EXPECT_NE(argon2idDerive("pw", Bytes(16, 8), 32), a);
  EXPECT_FALSE(argon2idDerive("pw", Bytes(8), 32).has_value());
  EXPECT_FALSE(argon2idDerive("pw", salt, 8).has_value());
}

// Cross-checked with the reference argon2 command-line tool:
// echo -n "correct horse" | argon2 0123456789abcdef -id -t 2 -k 19456 -p 1 -l 32 -r
TEST(Argon2id, ExplicitCostsMatchTheReferenceImplementation) {
  const std::string salt = "0123456789abcdef";
  const auto key = argon2idDerive("correct horse", asBytes(salt), 32, 2, 19456u * 1024u);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(toHex(*key), "ae4d8c8b713876044c8347c76986a9b5655944aaacfffe9bea4dff9e7b6a1899");
  EXPECT_FALSE(argon2idDerive("correct horse", asBytes(salt), 32, 0, 19456u * 1024u));
}

// The lane-taking derivation runs the reference library: at one lane it must give libsodium's
// key for the same costs, so either can open what the other sealed.
TEST(Argon2id, LanesFromTheReferenceLibraryAgreeWithLibsodiumAtOneLane) {
  const Bytes salt(16, 0x2c);
  for (const auto& [passes, kib] : {std::pair{3u, 65536u}, std::pair{1u, 8u}, std::pair{2u, 1024u}}) {
    const auto sodium = argon2idDerive("pass phrase", salt, 32, passes, std::size_t{kib} * 1024u);
    const auto reference = argon2idDeriveLanes("pass phrase", salt, {passes, kib, 1}, 32);
    ASSERT_TRUE(sodium && reference) << passes << "/" << kib;
    EXPECT_EQ(*reference, *sodium) << passes << "/" << kib;
  }
  const auto four = argon2idDeriveLanes("pass phrase", salt, {3, 65536, 4}, 32);
  ASSERT_TRUE(four);
  EXPECT_NE(*four, *argon2idDeriveLanes("pass phrase", salt, {3, 65536, 1}, 32));

  std::string error;
  EXPECT_FALSE(argon2idDeriveLanes("pw", Bytes(4, 1), {3, 64, 1}, 32, &error));
  EXPECT_EQ(error, "Salt is too short");
  EXPECT_FALSE(argon2idDeriveLanes("pw", salt, {0, 64, 1}, 32, &error));
  EXPECT_FALSE(argon2idDeriveLanes("pw", salt, {1, 8, 2}, 32, &error));  // under 8 KiB a lane
}

TEST(Argon2id, HelperThreadsHashConcurrently) {
  std::vector<std::thread> threads;
  bool ok[3] = {};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([i, &ok] {
      const std::string password = "pw" + std::to_string(i);
      ok[i] = argon2idVerifyString(argon2idHashString(password), password);
    });
  }
  for (auto& t : threads) t.join();
  for (const bool b : ok) EXPECT_TRUE(b);
}

struct ScryptCase {
  std::string_view password;
  std::string_view salt;
  std::uint64_t n;
  std::uint32_t r;
  std::uint32_t p;
  std::string_view key;
};

// RFC 7914 section 12, the first two vectors (64-byte keys).
constexpr ScryptCase kScryptCases[] = {
    {"", "", 16, 1, 1,
     "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"
     "fcd0069ded0948f8326a753a0fc81f17e8d3e0fb2e0d3628cf35e20c38d18906"},
    {"password", "NaCl", 1024, 8, 16,
     "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"
     "2eaf30d92e22a3886ff109279d9830dac727afb94a83ee6d8360cbdfa2cc0640"},
};

TEST(Scrypt, Rfc7914Vectors) {
  for (const auto& c : kScryptCases) {
    const auto key = scrypt(c.password, asBytes(c.salt), c.n, c.r, c.p, 64);
    ASSERT_TRUE(key.has_value()) << c.password;
    EXPECT_EQ(toHex(*key), c.key) << c.password;
  }
}

TEST(Scrypt, RefusesInvalidOrMemoryHungryParameters) {
  EXPECT_FALSE(scrypt("pw", asBytes("s"), 1000, 8, 1, 32).has_value());  // N not a power of 2
  EXPECT_FALSE(scrypt("pw", asBytes("s"), 1024, 0, 1, 32).has_value());
  EXPECT_FALSE(scrypt("pw", asBytes("s"), 1024, 8, 0, 32).has_value());
  EXPECT_FALSE(scrypt("pw", asBytes("s"), 1ull << 40, 8, 1, 32).has_value());
  EXPECT_FALSE(scrypt("pw", asBytes("s"), 1ull << 63, 0xffffffffu, 0xffffffffu, 32).has_value());
}

TEST(Bcrypt, HashVerifiesOnlyTheRightPassword) {
  const std::string hash = bcryptHash("hunter2", 4);
  EXPECT_TRUE(hash.starts_with("$2b$04$")) << hash;
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_TRUE(bcryptVerify("hunter2", hash));
  EXPECT_FALSE(bcryptVerify("hunter3", hash));
  EXPECT_FALSE(bcryptVerify("", hash));
  EXPECT_FALSE(bcryptVerify(std::string_view("hunter2\0x", 9), hash));
  EXPECT_FALSE(bcryptVerify("hunter2", hash.substr(0, 59)));
  EXPECT_THROW(bcryptHash("pw", 3), CryptoError);
}

TEST(Bcrypt, VerifiesHashesMadeElsewhere) {
  // A classic "$2a$" interoperability vector.
  EXPECT_TRUE(bcryptVerify("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  EXPECT_FALSE(bcryptVerify("U*V", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
}

}  // namespace
}  // namespace mox::crypto
