/*
 * Dispatches the words after `release` to commands that create a signing key, write an unsigned
 * manifest, sign it, or hand it to the node. The commands share no state in memory and work
 * through files: build writes manifest JSON with an empty signature list, sign reads it back and
 * adds an entry, and adopt puts a copy into the folder the release node polls. Making a key and
 * signing need a data folder whose node database already exists, while build touches no key. Bad
 * input is thrown where it is found, and the dispatcher turns it into a message and exit code 1.
 */
#include "release/release_cli.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "common/crypto/crypto.h"
#include "common/release/release_manifest.h"
#include "common/util/time.h"
#include "release/release_config.h"
#include "release/release_key.h"
#include "security/private_file.h"
#include "storage/db_key_file.h"
#include "storage/node_db.h"

namespace mox::node::release {

namespace {

using json::Json;

// Holds the whole text the operator sees; runReleaseCommand prints what() unchanged.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Compared exactly, case included, so `Linux` is refused. The refusal text in build() spells out
// the same names and has to change with this set.
const std::set<std::string> kPlatforms{"windows", "macos", "linux", "android"};
// Serves as help output and as an error text. It ends with a newline, which is why
// runReleaseCommand adds one only to messages that lack it.
constexpr const char* kUsage =
    "usage: mox-node release keygen\n"
    "       mox-node release build --version V [--artifact PLATFORM URL FILE]... "
    "[--pool-count N --pool-fingerprint F] [--gov-version N] [--threshold N] [--out FILE]\n"
    "       mox-node release sign FILE [--out FILE]\n"
    "       mox-node release adopt FILE\n";

std::filesystem::path dataDirOf(const Environment& env) {
  const auto dir = Settings::dataDirOf(env);
  if (!dir) throw UsageError("no home folder is known: set MOX_DATA_DIR");
  return *dir;
}

// The database's key, which seals the release key. Only of a folder a node has started from: a
// node refuses to start on a database key without its database, so making the key here would
// leave a folder no node starts from.
crypto::Bytes dataKeyOf(const std::filesystem::path& dataDir) {
  // With an error_code a missing file does not throw, so a missing and an empty database end in
  // the same advice.
  std::error_code ec;
  const auto databaseSize = std::filesystem::file_size(dataDir / storage::kDatabaseFile, ec);
  if (ec || databaseSize == 0) {
    throw UsageError("start the node once with the data folder " + dataDir.string() +
                     " first: its release key is sealed with the node's database key");
  }
  // The returned bytes belong to the caller, which wipes them after the release key has been
  // created or unsealed.
  return storage::loadOrCreateDatabaseKey(dataDir, *storage::platformKeyProtector()).key;
}

// Binary mode keeps the bytes as they are on disk, which matters because build() hashes and
// measures this text. The whole file is held in memory, artifacts included.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces `path` whole (a temporary sibling renamed over it), readable by others: a manifest
// is public.
void writePublicFile(const std::filesystem::path& path, const std::string& text) {
  // The temporary file lies in the target's own folder, so the rename stays within one file
  // system: `out/m.json` is first written as `out/.m.json.tmp`.
  const auto temporary = path.parent_path() / ("." + path.filename().string() + ".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing brings buffered write errors to light while the old file at `path` is still
    // untouched. The block then closes the stream before the rename.
    if (!out.flush()) throw UsageError("cannot write " + temporary.string());
  }
  std::filesystem::rename(temporary, path);
}

// Checks only the shape and the version, which sign and adopt print. The kind and the signatures
// are judged later, by the node's consider().
Json readManifest(const std::filesystem::path& path) {
  auto manifest = json::parse(readFile(path));
  if (!manifest || !manifest->is_object()) {
    throw UsageError(path.string() + " is not a JSON object");
  }
  const auto version = json::optString(*manifest, "version");
  if (!version || !mox::release::isSafeVersion(*version)) {
    throw UsageError(path.string() + " has no usable version text ([0-9A-Za-z.+-])");
  }
  return *manifest;
}

// from_chars has to consume the whole text, so `12x`, ` 5`, `+5` and an empty text are refused,
// and a value beyond 64 bits gives a range error. `-5` parses and is caught by the sign test.
// `flag` only labels the message and may also name an environment variable.
std::int64_t number(const std::string& flag, const std::string& text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    throw UsageError(flag + " takes a whole number, not \"" + text + "\"");
  }
  return value;
}

std::string manifestText(const Json& manifest) {
  return manifest.dump(2, ' ', false) + "\n";
}

int keygen(const Environment& env) {
  const auto dataDir = dataDirOf(env);
  auto dataKey = dataKeyOf(dataDir);
  // The release key is sealed with the database key, so that key has to be at hand first. Only the
  // public half is printed, in the hex form MOX_RELEASE_TRUSTED_KEYS takes.
  auto keys = createReleaseKey(dataDir, dataKey);
  crypto::wipe(dataKey);
  crypto::wipe(keys.seed);
  std::cout << "Release key created in " << dataDir.string() << "\n"
            << "Release public key: " << crypto::toHex(keys.publicKey) << "\n";
  return 0;
}

// Reads all options before checking those that depend on each other, so they may come in any
// order. A repeated option overrides its earlier value, and a repeated platform replaces its
// earlier artifact.
int build(const std::vector<std::string>& args, const Environment& env) {
  std::string version;
  std::string out;
  std::optional<std::int64_t> poolCount;
  std::string poolFingerprint;
  std::optional<std::int64_t> govVersion;
  std::int64_t threshold = 2;
  // Precedence runs from the default through the environment to --threshold, which is assigned
  // last. A malformed variable stops the build even when the option is given.
  if (const auto configured = env.get("MOX_RELEASE_THRESHOLD")) {
    threshold = number("MOX_RELEASE_THRESHOLD", *configured);
  }
  Json platforms = Json::object();
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& flag = args[i];
    // Moves the loop's own index, so the loop goes on after the value. The value is taken as it
    // stands: `--out --version` sets the output name to `--version`.
    auto next = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(flag + " needs a value");
      return args[++i];
    };
    if (flag == "--version") {
      version = next();
    } else if (flag == "--out") {
      out = next();
    } else if (flag == "--pool-count") {
      poolCount = number(flag, next());
    } else if (flag == "--pool-fingerprint") {
      poolFingerprint = next();
    } else if (flag == "--gov-version") {
      govVersion = number(flag, next());
    } else if (flag == "--threshold") {
      threshold = number(flag, next());
    } else if (flag == "--artifact") {
      // Three statements fix the order of the reads; as arguments of one call their evaluation
      // order would be unspecified.
      const std::string platform = next();
      const std::string url = next();
      const std::string file = next();
      if (!kPlatforms.contains(platform)) {
        throw UsageError("--artifact platform must be windows, macos, linux or android, not \"" +
                         platform + "\"");
      }
      if (!url.starts_with("https://") && !url.starts_with("http://")) {
        throw UsageError("--artifact address must be an http(s) URL, not \"" + url + "\"");
      }
      // Digest and size come from the local FILE; the URL is recorded without being fetched, so
      // both have to stand for the same bytes.
      const std::string bytes = readFile(file);
      // Both spellings of the address and the size, so that every reader finds them.
      platforms[platform] = {{"url", url},
                             {"mirrors", Json::array({url})},
                             {"sha256", crypto::sha256Hex(crypto::asBytes(bytes))},
                             {"size", bytes.size()},
                             {"size_bytes", bytes.size()}};
    } else {
      throw UsageError("unknown option " + flag);
    }
  }
  if (!mox::release::isSafeVersion(version)) {
    throw UsageError("--version must be a version text of [0-9A-Za-z.+-], not \"" + version + "\"");
  }
  // number() has already refused negatives, so this catches 0, whether from the option or the
  // environment.
  if (threshold < 1) throw UsageError("--threshold must be at least 1");
  // True when exactly one of the two is given: a count without a fingerprint compares true with
  // false. An empty fingerprint counts as not given.
  if (poolCount.has_value() != !poolFingerprint.empty()) {
    throw UsageError("--pool-count and --pool-fingerprint go together");
  }
  Json manifest = Json::object();
  manifest["kind"] = std::string(mox::release::kManifestKind);
  manifest["version"] = version;
  manifest["built_at"] = util::nowMs();
  manifest["platforms"] = std::move(platforms);
  // Optional fields are left out altogether when not given, not written as null.
  if (poolCount) manifest["pool"] = {{"count", *poolCount}, {"fingerprint", poolFingerprint}};
  if (govVersion) manifest["gov_version"] = *govVersion;
  // States the threshold for readers of the manifest. A release node's consider() uses its own
  // configured threshold instead of this field.
  manifest["signing"] = {{"model", "witness-signer-threshold"},
                         {"alg", std::string(mox::release::kSignatureAlg)},
                         {"threshold", threshold}};
  manifest["sigs"] = Json::array();
  // Without --out the manifest is the only thing on standard output, so it can be piped or
  // redirected.
  if (out.empty()) {
    std::cout << manifestText(manifest);
  } else {
    writePublicFile(out, manifestText(manifest));
    std::cout << "Manifest " << version << " written to " << out << "\n";
  }
  return 0;
}

// Takes `FILE` or `FILE --out OTHER`, in that order only. Without --out the input file itself is
// replaced, so several key holders can sign one file in turn.
int sign(const std::vector<std::string>& args, const Environment& env) {
  if (args.empty()) throw UsageError(kUsage);
  std::filesystem::path in = args[0];
  std::filesystem::path out = in;
  if (args.size() == 3 && args[1] == "--out") {
    out = args[2];
  } else if (args.size() != 1) {
    throw UsageError(kUsage);
  }
  Json manifest = readManifest(in);
  const auto dataDir = dataDirOf(env);
  // Tested before the database key is loaded, so a folder without a release key leads straight to
  // the advice to run keygen.
  if (!std::filesystem::exists(dataDir / kReleaseKeyFile)) {
    throw UsageError("no release key in " + dataDir.string() + ": run release keygen");
  }
  auto dataKey = dataKeyOf(dataDir);
  auto keys = loadReleaseKey(dataDir, dataKey);
  // Wiped before the check below, so the database key is gone on the failing path too.
  crypto::wipe(dataKey);
  if (!keys) throw UsageError("no release key in " + dataDir.string() + ": run release keygen");
  // Changes the manifest in place. The seed is wiped before the file is written, as that step can
  // throw.
  const auto signer = mox::release::addSignature(manifest, keys->seed);
  crypto::wipe(keys->seed);
  writePublicFile(out, manifestText(manifest));
  std::cout << "Signed manifest " << json::getString(manifest, "version") << " as " << signer
            << " (" << manifest["sigs"].size() << " signature(s))\n";
  return 0;
}

// Success means handed over, not adopted: the node judges the file at its next poll and reports
// the verdict in its own log.
int adopt(const std::vector<std::string>& args, const Environment& env) {
  if (args.size() != 1) throw UsageError(kUsage);
  const Json manifest = readManifest(args[0]);
  const auto inbox = dataDirOf(env) / kInboxFolder;
  std::filesystem::create_directories(inbox);
  ::chmod(inbox.c_str(), 0700);
  // The time comes first because the node sorts the inbox by name and so takes files in the order
  // they were handed over; the random part separates two from the same millisecond. Without the
  // .json ending the node would skip the file.
  const std::string name = std::to_string(util::nowMs()) + "-" + crypto::randomHex(4) + ".json";
  // Written whole under another name, then renamed: the node never reads half a file.
  writePrivateFile(inbox / name, json::compact(manifest));
  std::cout << "Manifest " << json::getString(manifest, "version") << " handed to the node of "
            << inbox.parent_path().string() << "\n";
  return 0;
}

}  // namespace

int runReleaseCommand(const std::vector<std::string>& args, const Environment& env) {
  try {
    if (args.empty()) throw UsageError(kUsage);
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
      std::cout << kUsage;
      return 0;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    // Extra words after keygen fall through to the usage error; the other commands check their own
    // words.
    if (args[0] == "keygen" && rest.empty()) return keygen(env);
    if (args[0] == "build") return build(rest, env);
    if (args[0] == "sign") return sign(rest, env);
    if (args[0] == "adopt") return adopt(rest, env);
    throw UsageError(kUsage);
  } catch (const std::exception& e) {
    std::cerr << "mox-node release: " << e.what()
              << (std::string_view(e.what()).ends_with("\n") ? "" : "\n");
    return 1;
  }
}

}  // namespace mox::node::release
