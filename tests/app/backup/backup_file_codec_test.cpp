// The backup file and enrollment's wallet file as bytes: the envelope written exactly as other
// installations read it, every way a file can be refused (with its text), the bundle's types,
// the names, and files committed long ago that must still open.

#include <QFile>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_file_codec.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"

namespace mox::sdk::backup {
namespace {

using crypto::Bytes;
using json::Json;

// Fixed values make the sealed text predictable, so a test can compare its beginning character by
// character.
const Bytes kSalt(16, 0x11);
const Bytes kNonce(12, 0x22);

std::string b64(const Bytes& bytes) {
  return crypto::base64Encode(bytes);
}

// The plaintext a correct password opens from `text`.
Bytes openWith(std::string_view text, std::string_view password,
               Reader reader = Reader::backupScreen) {
  // Two stages that fail differently: parsing throws BackupFormatError for a malformed file, and
  // opening throws BackupAuthenticationError when the key or the bytes are wrong. The key uses the
  // salt and cost read from the file itself, not the writer's current defaults.
  const Envelope envelope = parseEnvelope(text, reader);
  return openEnvelope(envelope, deriveKey(password, envelope.salt, envelope.cost));
}

std::string textOf(const Bytes& bytes) {
  return crypto::asString(bytes);
}

std::string readFixture(const char* name) {
  QFile file(QStringLiteral(MOX_BACKUP_FIXTURES "/") + QString::fromLatin1(name));
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failure the
  // function goes on and returns an empty text, which the caller then fails to parse.
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
  return file.readAll().toStdString();
}

TEST(BackupEnvelope, IsWrittenInTheStoredOrderAndOpensWithItsPasswordOnly) {
  const std::string text = sealEnvelope(crypto::asBytes("{\"version\":1}"), "pass word", kSalt,
                                        kNonce);
  // Compared as text, since parsing would hide a changed member order. The costs p, m and t are
  // pinned here as well: a new default in the writer breaks this test.
  const std::string head = R"({"format":"DUVADI2","kdf":"argon2id","p":1,"m":65536,"t":3,"salt":")" +
                           b64(kSalt) + R"(","nonce":")" + b64(kNonce) + R"(","data":")";
  ASSERT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.back(), '}');
  const auto data = crypto::base64Decode(json::getString(*json::parse(text), "data"));
  ASSERT_TRUE(data);
  // The plaintext {"version":1} has 13 characters, so the sealed data is those 13 bytes plus the
  // tag.
  EXPECT_EQ(data->size(), 13u + kTagSize);  // the ciphertext keeps the plaintext's length
  EXPECT_EQ(textOf(openWith(text, "pass word")), "{\"version\":1}");
  // The password exactly as typed: no trimming.
  EXPECT_THROW(openWith(text, "pass word "), BackupAuthenticationError);

  // Fresh salt and nonce for every file.
  const Json a = *json::parse(sealEnvelope(crypto::asBytes("x"), "pw"));
  // Same plaintext and password as for `a`, so a difference in salt or nonce can come only from
  // the values sealEnvelope picks when none are given.
  const Json b = *json::parse(sealEnvelope(crypto::asBytes("x"), "pw"));
  EXPECT_NE(a["salt"], b["salt"]);
  EXPECT_NE(a["nonce"], b["nonce"]);
  EXPECT_EQ(crypto::base64Decode(a["salt"].get<std::string>())->size(), kSaltSize);
  EXPECT_EQ(crypto::base64Decode(a["nonce"].get<std::string>())->size(), kNonceSize);
}

// A file that is not what it should be fails before any key is derived, each with its text.
TEST(BackupEnvelope, RefusesMalformedFilesWithTheirOwnText) {
  // The 40 bytes of data are long enough to pass the length check, so a row that uses them fails
  // for the member it is about.
  const std::string salt = b64(kSalt), nonce = b64(kNonce), data = b64(Bytes(40, 3));
  const auto file = [&](const std::string& members) {
    // Puts the accepted format in front, so that these rows get past the format check and reach
    // the member under test.
    return R"({"format":"DUVADI2",)" + members + "}";
  };
  // The complete set of members without costs. The cost rows add a single p, m or t to it (or p
  // with m), which leaves the cost as the sole reason for the refusal.
  const std::string parts = R"("salt":")" + salt + R"(","nonce":")" + nonce + R"(","data":")" +
                            data + R"(")";
  // The limits are probed just outside their edge. The memory cost is in KiB: 256 MiB is 262144,
  // so 262145 is one too many; 4 lanes at 8 KiB each need 32, so 16 is too few. `reader` selects
  // the wording: data that is too short gives kCorruptData on the backup screen and
  // kCorruptRecoveryData on the recovery screen. The rows that lack a nonce show that the backup
  // screen reports bad salt or data first.
  const struct {
    const char* name;
    std::string text;
    Reader reader;
    std::string_view error;
  } rows[] = {
      {"not JSON", "backup", Reader::backupScreen, kNotABackupFile},
      {"an array", "[1,2]", Reader::backupScreen, kNotABackupFile},
      {"not UTF-8", "{\"format\":\"DUVADI2\xff\"}", Reader::backupScreen, kNotUtf8},
      {"another format", R"({"format":"DUVADI1","data":"AAAA"})", Reader::backupScreen,
       kUnsupportedFormat},
      {"no format", R"({"data":"AAAA"})", Reader::backupScreen, kUnsupportedFormat},
      {"bad base64", file(R"("salt":"@@@@","nonce":")" + nonce + R"(","data":")" + data + "\""),
       Reader::backupScreen, "Invalid base64 in backup member \"salt\""},
      {"a salt that is not a text", file(R"("salt":5,"data":")" + data + "\""),
       Reader::backupScreen, "Invalid backup member \"salt\": expected a text"},
      {"data of 15 bytes", file(R"("data":")" + b64(Bytes(15, 1)) + "\""), Reader::backupScreen,
       kCorruptData},
      {"no data", file(R"("salt":")" + salt + "\""), Reader::backupScreen, kCorruptData},
      {"\"p\": 1.0", file(parts + R"(,"p":1.0)"), Reader::backupScreen,
       "Invalid backup member \"p\": expected a whole number"},
      {"\"m\" as text", file(parts + R"(,"m":"65536")"), Reader::backupScreen,
       "Invalid backup member \"m\": expected a whole number"},
      {"nine lanes", file(parts + R"(,"p":9)"), Reader::backupScreen, kUnsupportedParameters},
      {"no lane", file(parts + R"(,"p":0)"), Reader::backupScreen, kUnsupportedParameters},
      {"over 256 MiB of memory", file(parts + R"(,"m":262145)"), Reader::backupScreen,
       kUnsupportedParameters},
      {"less than 8 KiB a lane", file(parts + R"(,"p":4,"m":16)"), Reader::backupScreen,
       kUnsupportedParameters},
      {"eleven passes", file(parts + R"(,"t":11)"), Reader::backupScreen, kUnsupportedParameters},
      {"negative passes", file(parts + R"(,"t":-3)"), Reader::backupScreen,
       kUnsupportedParameters},
      {"recovery: empty salt", file(R"("salt":"","nonce":")" + nonce + R"(","data":")" + data +
                                    "\""),
       Reader::recoveryScreen, kCorruptRecoveryData},
      {"recovery: no nonce", file(R"("salt":")" + salt + R"(","data":")" + data + "\""),
       Reader::recoveryScreen, kCorruptRecoveryData},
      {"recovery: short data", file(R"("salt":")" + salt + R"(","nonce":")" + nonce +
                                    R"(","data":"AAAA")"),
       Reader::recoveryScreen, kCorruptRecoveryData},
  };
  for (const auto& row : rows) {
    try {
      parseEnvelope(row.text, row.reader);
      // Reached only when nothing was thrown. ADD_FAILURE records the row and lets the loop go on,
      // so one run shows all the rows that are wrongly accepted.
      ADD_FAILURE() << row.name << ": accepted";
    } catch (const BackupFormatError& e) {
      EXPECT_EQ(std::string(e.what()), row.error) << row.name;
    }
  }
  std::string large = file(parts);
  // A valid file padded with spaces to one byte over the limit. JSON permits trailing blanks, so
  // the size is all that can be refused.
  large.resize(kMaxFileBytes + 1, ' ');
  try {
    parseEnvelope(large, Reader::backupScreen);
    ADD_FAILURE() << "a file over the limit was parsed";
  } catch (const BackupFormatError& e) {
    EXPECT_EQ(std::string(e.what()), kFileTooLarge);
  }
  // The reader ignores what it does not know, `kdf` included, and fills in the costs.
  const Envelope parsed = parseEnvelope(file(parts + R"(,"kdf":"scrypt","extra":[1])"),
                                        Reader::backupScreen);
  // `parts` names no cost, so these are the reader's own defaults. They must stay equal to what
  // the writer used, or a file without costs would derive another key.
  EXPECT_EQ(parsed.cost.p, 1u);
  EXPECT_EQ(parsed.cost.m, 65536u);
  EXPECT_EQ(parsed.cost.t, 3u);
}

// A wrong password and any change to salt, nonce or data fail alike: the tag does not verify.
TEST(BackupEnvelope, AWrongPasswordAndAnAlteredFileFailAlike) {
  const std::string text = sealEnvelope(crypto::asBytes("{}"), "correct horse", kSalt, kNonce);
  EXPECT_THROW(openWith(text, "correct hors"), BackupAuthenticationError);
  // Each member matters in its own way: the salt changes the derived key, while the nonce and the
  // data are inputs to the decryption itself.
  for (const char* member : {"salt", "nonce", "data"}) {
    Json altered = *json::parse(text);
    Bytes bytes = *crypto::base64Decode(altered[member].get<std::string>());
    // Flipping one bit keeps the length and the base64 valid, so the file still parses and the
    // failure has to come from opening it.
    bytes[bytes.size() / 2] ^= 0x01;
    altered[member] = b64(bytes);
    EXPECT_THROW(openWith(altered.dump(), "correct horse"), BackupAuthenticationError) << member;
  }
  // A nonce of another length cannot verify either.
  Json shortNonce = *json::parse(text);
  // 8 bytes in place of 12. The parser lets the length through, so this too ends as an
  // authentication error, not a format error.
  shortNonce["nonce"] = b64(Bytes(8, 0x22));
  EXPECT_THROW(openWith(shortNonce.dump(), "correct horse"), BackupAuthenticationError);
}

// The whole text is compared, so both the order of the members and the way each value is written
// are fixed by this test.
TEST(BackupBundle, KeepsMemberOrderAndEachSettingsType) {
  Bundle bundle;
  bundle.quendalId = "MOX-0123456789ABCDEF";
  bundle.createdAt = "2025-03-04T05:06:07.089";
  bundle.keys = {{"mox_private_key_v2", "aa"}, {"mox_public_key_v2", "bb"}};
  // "flag" is set before "count" and has to be written first: the settings keep the order of
  // insertion, not the alphabet's.
  bundle.prefs["flag"] = true;
  bundle.prefs["count"] = 5;
  // Must be written as 1.0. As a bare 1 it would come back as a whole number, and the setting
  // would have changed its type.
  bundle.prefs["ratio"] = 1.0;
  bundle.prefs["name"] = "Ünï";
  bundle.prefs["list"] = Json::array({"a", "b"});
  const std::string text = encodeBundle(bundle);
  EXPECT_EQ(text,
            R"({"version":1,"quendal_id":"MOX-0123456789ABCDEF","created_at":"2025-03-04T05:06:07.089",)"
            R"("keys":{"mox_private_key_v2":"aa","mox_public_key_v2":"bb"},)"
            R"("prefs":{"flag":true,"count":5,"ratio":1.0,"name":"Ünï","list":["a","b"]},)"
            R"("contacts_db_b64":""})");
  const Bundle back = parseBundle(crypto::asBytes(text));
  EXPECT_EQ(back.quendalId, bundle.quendalId);
  EXPECT_EQ(back.keys, bundle.keys);
  EXPECT_TRUE(back.prefs["ratio"].is_number_float());
  EXPECT_TRUE(back.prefs["count"].is_number_integer());
  // contacts_db_b64 is written even without a database, as an empty text, and that has to read
  // back as "no database", not as a database of zero bytes.
  EXPECT_FALSE(contactsDatabase(back).has_value());
}

TEST(BackupBundle, RefusesWhatCannotBeRestoredBeforeAnythingIs) {
  using Kind = BundleError::Kind;
  // The kinds separate three cases: corrupt is a text that is not a JSON object in valid UTF-8,
  // unsupportedVersion is a version other than 1 or none at all, and invalid is a member of the
  // wrong type. So a missing version is unsupported, whereas "1" and 1.0 are invalid because they
  // are not whole numbers.
  const struct {
    const char* name;
    std::string text;
    Kind kind;
    std::string error;
  } rows[] = {
      {"empty", "", Kind::corrupt, std::string(kBundleCorrupt)},
      {"not UTF-8", "{\"version\":1,\"x\":\"\xc0\xaf\"}", Kind::corrupt,
       std::string(kBundleCorrupt)},
      {"an array", "[]", Kind::corrupt, std::string(kBundleCorrupt)},
      {"version 2", R"({"version":2})", Kind::unsupportedVersion,
       std::string(kUnsupportedVersion)},
      {"no version", R"({"quendal_id":"MOX-1"})", Kind::unsupportedVersion,
       std::string(kUnsupportedVersion)},
      {"version as text", R"({"version":"1"})", Kind::invalid,
       "Backup version is not a whole number"},
      {"version 1.0", R"({"version":1.0})", Kind::invalid, "Backup version is not a whole number"},
      {"a key that is not a text", R"({"version":1,"keys":{"mox_nonce_v2":7}})", Kind::invalid,
       "Backup key \"mox_nonce_v2\" is not a text"},
      {"settings as a list", R"({"version":1,"prefs":[]})", Kind::invalid,
       "Backup settings are not an object"},
      {"a database that is not base64", R"({"version":1,"contacts_db_b64":"%%%"})", Kind::invalid,
       "Invalid base64 in the backup's messaging database"},
  };
  // parseBundle alone must throw for all the rows, the bad database included. A caller that parses
  // first has then learned of the fault before it writes any key or setting.
  for (const auto& row : rows) {
    try {
      parseBundle(crypto::asBytes(row.text));
      ADD_FAILURE() << row.name << ": accepted";
    } catch (const BundleError& e) {
      EXPECT_EQ(e.kind, row.kind) << row.name;
      EXPECT_EQ(std::string(e.what()), row.error) << row.name;
    }
  }
  // The ID is trimmed.
  EXPECT_EQ(parseBundle(crypto::asBytes(R"({"version":1,"quendal_id":"  MOX-1 \n"})")).quendalId,
            "MOX-1");
}

TEST(BackupNames, FileNameAndTimestampFollowTheStoredRule) {
  // The name takes the eight characters after "MOX-", and month and day are padded to two digits.
  EXPECT_EQ(backupFileName("MOX-0123456789ABCDEF", 2025, 3, 4), "MOX_01234567_2025-03-04.moxbak");
  EXPECT_EQ(backupFileName("MOX-012345678", 2025, 12, 31), "MOX_01234567_2025-12-31.moxbak");
  // Twelve characters, the prefix plus exactly eight, are still too short: the ID needs at least
  // thirteen, as in the line above, or "MOX" stands in for it.
  EXPECT_EQ(backupFileName("MOX-01234567", 2025, 1, 2), "MOX_MOX_2025-01-02.moxbak");
  EXPECT_EQ(backupFileName("", 2025, 1, 2), "MOX_MOX_2025-01-02.moxbak");

  using namespace std::chrono;
  // The result is in local time, so the hour depends on the machine that runs the test. Only the
  // length, the "T" and the fraction are checked: 10 for the date, 1 for the "T", 8 for the time
  // and 4 for ".000" make 23.
  const auto when = system_clock::time_point(seconds(1'700'000'000));
  const std::string plain = localIsoTimestamp(when);
  EXPECT_EQ(plain.size(), 23u) << plain;
  EXPECT_EQ(plain.substr(19), ".000");
  EXPECT_EQ(plain[10], 'T');
  // The fraction has six digits when there are microseconds below the millisecond (12345 gives
  // .012345) and three otherwise (7 ms gives .007).
  EXPECT_EQ(localIsoTimestamp(when + microseconds(12'345)).substr(19), ".012345");
  EXPECT_EQ(localIsoTimestamp(when + milliseconds(7)).substr(19), ".007");
}

// ---- the wallet file of enrollment

// A version-2 file as enrollment wrote it: the key is one SHA-256 of password and salt text.
Json versionTwoFile(const std::string& password, const std::string& plaintext, bool ivApart) {
  // The salt enters the key as its 32 hex characters, not as the 16 bytes they stand for. Hashing
  // the raw bytes would give a key that opens none of these files.
  const std::string saltText = crypto::toHex(Bytes(16, 0x3c));
  const Bytes iv(16, 0x4d);
  const Bytes key = crypto::sha256(crypto::asBytes(password + saltText));
  const Bytes sealed = *crypto::aesCbcEncrypt(key, iv, crypto::asBytes(plaintext));
  Json file{{"version", 2}, {"encrypted", true}, {"salt", saltText}};
  // Two layouts exist: the IV in a member of its own, or as the first 16 bytes of `data`. The
  // reader has to tell them apart by whether "iv" is present.
  if (ivApart) {
    file["iv"] = b64(iv);
    file["data"] = b64(sealed);
  } else {
    Bytes data = iv;
    data.insert(data.end(), sealed.begin(), sealed.end());
    file["data"] = b64(data);
  }
  file["created"] = "2024-01-02T03:04:05.678";
  file["network"] = kWalletNetwork;
  return file;
}

WalletContent openWallet(const Json& file, std::string_view password) {
  // The file is parsed first because its version and salt decide how the password becomes a key.
  const WalletCipher cipher = parseWalletFile(file);
  return openWalletFile(cipher, walletFileKey(cipher, password));
}

TEST(WalletFile, VersionTwoOpensWithTheIvInFrontOrApart) {
  // The blanks around the ID are deliberate: the content must come back trimmed.
  const std::string plain =
      R"({"quendal_id":" MOX-0123456789ABCDEF ","seed_phrase":"legal winner thank","public_key":"",)"
      R"("hand_type":"LEFT","mcc":"999","contacts":[{"quendal_id":"MOX-1"}]})";
  for (const bool apart : {false, true}) {
    const WalletContent content = openWallet(versionTwoFile("secret", plain, apart), "secret");
    EXPECT_EQ(content.quendalId, "MOX-0123456789ABCDEF");
    EXPECT_EQ(content.seedPhrase, "legal winner thank");
    ASSERT_TRUE(content.contacts);
    EXPECT_EQ((*content.contacts)[0]["quendal_id"], "MOX-1");
  }
  // CBC has no tag to verify, so a wrong key shows itself through bad padding or a plaintext that
  // makes no sense. The passwords differ in the case of one letter.
  EXPECT_THROW(openWallet(versionTwoFile("secret", plain, false), "Secret"), WalletFileError);
  // With neither version nor salt, the file is refused while parsing, before any password is
  // involved.
  EXPECT_THROW(parseWalletFile(Json{{"network", kWalletNetwork}, {"data", "AAAA"}}),
               WalletFileError);
  // A plaintext that is not a JSON object reads as a wrong password.
  try {
    // The password is right and the decryption succeeds; the content alone leads to the
    // wrong-password text.
    openWallet(versionTwoFile("secret", "[1]", false), "secret");
    ADD_FAILURE();
  } catch (const WalletFileError& e) {
    EXPECT_EQ(std::string(e.what()), kWalletIncorrectPassword);
  }
}

TEST(WalletFile, TheWriterMakesVersionThreeWithAnArgon2Key) {
  const WalletFileInput input{"MOX-0123456789ABCDEF",
                              {"legal", "winner", "thank", "year", "wave", "sausage", "worth",
                               "useful", "legal", "winner", "thank", "yellow"},
                              "262"};
  const std::string text = writeWalletFile(input, "six ch", "2025-01-02T03:04:05.678");
  const Json file = *json::parse(text);
  std::vector<std::string> members;
  // Collected in the order of the file, so the comparison below checks the order too. There is no
  // "iv" member: version 3 uses the layout with the IV in front of the data.
  for (const auto& [key, value] : file.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"version", "encrypted", "salt", "data", "created",
                                               "network"}));
  EXPECT_EQ(file["version"], 3);
  // 32 hex characters, which is a salt of 16 bytes.
  EXPECT_EQ(file["salt"].get<std::string>().size(), 32u);
  const auto data = crypto::base64Decode(file["data"].get<std::string>());
  ASSERT_TRUE(data);
  // The IV and the CBC blocks are 16 bytes each, so the total must divide by 16.
  EXPECT_EQ(data->size() % 16, 0u);
  const WalletCipher cipher = parseWalletFile(file);
  // Not the version-2 key: a reader of the old kind cannot open it by accident.
  const Bytes legacyKey =
      crypto::sha256(crypto::asBytes(std::string("six ch") + cipher.saltText));
  EXPECT_NE(walletFileKey(cipher, "six ch"), legacyKey);
  const WalletContent content = openWallet(file, "six ch");
  EXPECT_EQ(content.quendalId, input.quendalId);
  // The twelve words are given as a list and come back as one text, joined by single spaces.
  EXPECT_EQ(content.seedPhrase,
            "legal winner thank year wave sausage worth useful legal winner thank yellow");
  // Same input and password again: a different salt shows that it is drawn anew for each file.
  EXPECT_NE(json::getString(*json::parse(writeWalletFile(input, "six ch", "x")), "salt"),
            file["salt"].get<std::string>());

  EXPECT_EQ(walletFileName("MOX-0123456789ABCDEF"), "MOX_Wallet_01234567_enc.mox");
  // The blank and the colon become underscores, since a colon is not allowed in file names on
  // Windows.
  EXPECT_EQ(walletFileName("MOX 1:2"), "MOX_Wallet_MOX_1_2_enc.mox");
  // Unlike the backup's name, an empty ID gets no substitute, which leaves two underscores in a
  // row.
  EXPECT_EQ(walletFileName(""), "MOX_Wallet__enc.mox");
}

// Files written once and committed: what later versions of the app must still open.
TEST(BackupFixtures, CommittedFilesStillOpen) {
  const Bundle bundle = parseBundle(openWith(readFixture("fixture.moxbak"), "fixture pass 1"));
  EXPECT_EQ(bundle.quendalId, "MOX-374708FFF7719DD5");
  // An ASSERT, because indexing an empty list on the next line would be undefined behaviour and
  // could end the whole test run.
  ASSERT_FALSE(bundle.keys.empty());
  EXPECT_EQ(bundle.keys[0].first, "mox_private_key_v2");
  EXPECT_EQ(bundle.prefs["fixture_ratio"], 1.0);
  // Checked apart from the value, because the JSON library treats 1 and 1.0 as equal and the
  // comparison above would pass for a whole number.
  EXPECT_TRUE(bundle.prefs["fixture_ratio"].is_number_float());
  EXPECT_EQ(bundle.prefs["fixture_flag"], true);
  EXPECT_TRUE(contactsDatabase(bundle).has_value());

  // Both versions go through the same calls with the same password; walletFileKey picks the
  // derivation from the parsed file. Replacing these files with newly written ones would defeat
  // the test, as it guards files that users already have.
  for (const char* name : {"wallet_v2.mox", "wallet_v3.mox"}) {
    const WalletContent content = openWallet(*json::parse(readFixture(name)), "fixture pass 1");
    EXPECT_EQ(content.quendalId, "MOX-374708FFF7719DD5") << name;
    EXPECT_EQ(content.seedPhrase,
              "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
              "abandon about")
        << name;
  }
}

}  // namespace
}  // namespace mox::sdk::backup
