// Signed updates: the manifest check against a test release key, manifests and mirrors served
// by a local HTTP server, and the download kept only when it matches the signed manifest.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "common/crypto/crypto.h"
#include "common/release/release_manifest.h"
#include "fakenode/fake_http_node.h"
#include "node_control/update_service.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "support/qt_coro_test.h"

namespace mox::sdk {
namespace {

using fakenode::ScriptedHttpNode;
using json::Json;
using mox::testing::runTask;
using platform::Preferences;
using namespace std::chrono_literals;

// Gives each test a new release key and enters its public half in the settings as trusted.
// Manifests signed through `signed_` therefore verify, while those signed with another key or
// changed after signing do not.
class UpdateServiceTest : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    Preferences::setStringList(QStringLiteral("update_trusted_keys"),
                               {QString::fromStdString(crypto::toHex(_release.publicKey))});
  }

  // A manifest for this platform's generic key, as a release node writes it.
  Json manifest(const std::string& version, const QByteArray& artifact, const QString& url) {
    // The last key is the generic one; the first adds an underscore and more to it. Using the
    // generic key makes the entry fit whatever machine runs the test.
    const QString os = UpdateService::platformKeys().last();
    Json m = Json::object();
    m["kind"] = "mox-distribution-manifest";
    m["version"] = version;
    m["built_at"] = 1765000000000LL;
    m["platforms"][os.toStdString()] = {
        {"url", url.toStdString()},
        {"sha256", crypto::sha256Hex(crypto::asBytes(artifact.toStdString()))},
        {"size", artifact.size()}};
    return m;
  }
  // Works on a copy, so the caller's manifest stays unsigned and can be signed again with another
  // key.
  Json signedBy(Json m, const crypto::Ed25519KeyPair& key) {
    release::addSignature(m, key.seed);
    return m;
  }
  Json signed_(Json m) { return signedBy(std::move(m), _release); }

  QString url(const ScriptedHttpNode& server, const QString& path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server.port()).arg(path);
  }

  crypto::Ed25519KeyPair _release = crypto::ed25519Generate();
};

// Locations are tried in the order of the settings, and the first manifest with a trusted
// signature is the answer, not the one with the highest version.
TEST_F(UpdateServiceTest, FetchesTheFirstManifestWithATrustedSignature) {
  const QByteArray artifact = "installer bytes";
  const Json good = signed_(manifest("9.1.0", artifact, QStringLiteral("https://m/x.exe")));
  // Copied after signing, so it carries a genuine signature that no longer fits its changed
  // version.
  Json tampered = good;
  tampered["version"] = "9.9.9";
  // Correctly signed, but by a key that is not in the settings. Its version 9.2.0 is above the
  // good 9.1.0, so choosing by version before trust would show here.
  const Json stranger = signedBy(manifest("9.2.0", artifact, QStringLiteral("https://m/x.exe")),
                                 crypto::ed25519Generate());

  ScriptedHttpNode server;
  ASSERT_TRUE(server.listening());
  server.answer = [&](const ScriptedHttpNode::Received& r) {
    if (r.path == "/tampered") return ScriptedHttpNode::json(200, tampered);
    if (r.path == "/stranger") return ScriptedHttpNode::json(200, stranger);
    if (r.path == "/list") return ScriptedHttpNode::json(200, Json::array());
    if (r.path == "/good") return ScriptedHttpNode::json(200, good);
    return ScriptedHttpNode::Answer{404, "no", false};
  };
  QTemporaryDir dir;
  QFile file(dir.filePath(QStringLiteral("mox-manifest.json")));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(QByteArray::fromStdString(json::compact(good)));
  file.close();

  // Unreachable, 404, not an object, tampered and untrusted locations are all passed over.
  Preferences::setStringList(
      QStringLiteral("update_manifest_urls"),
      {QStringLiteral("http://127.0.0.1:1/mox-manifest.json"), url(server, "/missing"),
       url(server, "/list"), url(server, "/tampered"), url(server, "/stranger"),
       url(server, "/good")});
  auto found = runTask(UpdateService::fetchVerifiedManifest());
  ASSERT_TRUE(found);
  // Compared as text to show that the manifest comes back whole and unchanged, with its signature.
  EXPECT_EQ(json::compact(*found), json::compact(good));

  // A file address is accepted like a web address, and it too is reached after a location that was
  // refused.
  Preferences::setStringList(
      QStringLiteral("update_manifest_urls"),
      {url(server, "/tampered"), QUrl::fromLocalFile(file.fileName()).toString()});
  found = runTask(UpdateService::fetchVerifiedManifest());
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["version"], "9.1.0");

  Preferences::setStringList(QStringLiteral("update_manifest_urls"), {url(server, "/tampered")});
  // When no location holds a trusted manifest the result is empty; nothing is thrown.
  EXPECT_FALSE(runTask(UpdateService::fetchVerifiedManifest()));
}

// Release keys in the settings are trusted beside the built-in one, never instead of it, and
// only while no other account may change the settings file; what they name is logged when it
// changes.
TEST_F(UpdateServiceTest, SettingsAddReleaseKeysOnlyFromAnOwnerOnlyFileAndChangesAreLogged) {
  QStringList lines;
  // Keeps just the lines of the update service, so messages from other parts do not disturb the
  // counts below.
  platform::ScopedDiagSink sink([&](const QString& line) {
    if (line.startsWith(QStringLiteral("[UPDATE]"))) lines << line;
  });
  const std::string ours = crypto::toHex(_release.publicKey);
  const Json m = signed_(manifest("9.0.0", "bytes", QStringLiteral("https://m/x")));

  auto keys = UpdateService::trustedKeys();
  EXPECT_EQ(keys.size(), 2u) << "the built-in key stays";
  EXPECT_TRUE(keys.contains(ours));
  EXPECT_EQ(UpdateService::checkForUpdate(m, QStringLiteral("1.0")).validSignatures, 1);
  // Together with the calls above, the keys have now been looked up several times with the same
  // settings. There is still one line, because what gets logged is a change and not each look-up.
  UpdateService::trustedKeys();
  ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
  EXPECT_TRUE(lines[0].contains(QString::fromStdString(ours)));

  // Open to other accounts: only the built-in key, and the settings' key no longer verifies.
  ASSERT_TRUE(QFile::setPermissions(Preferences::filePath(),
                                    QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup |
                                        QFile::WriteGroup | QFile::ReadOther));
  keys = UpdateService::trustedKeys();
  EXPECT_EQ(keys.size(), 1u);
  EXPECT_FALSE(keys.contains(ours));
  // The manifest is the one that gave 1 above. Its signature has not changed, but the key behind
  // it is no longer trusted, so the count falls to 0.
  EXPECT_EQ(UpdateService::checkForUpdate(m, QStringLiteral("1.0")).validSignatures, 0);
  ASSERT_EQ(lines.size(), 2);
  EXPECT_TRUE(lines[1].contains(QStringLiteral("ignored"))) << lines[1].toStdString();

  // A write leaves the file owner-only again; another key is a change, and logged.
  const std::string other = crypto::toHex(crypto::ed25519Generate().publicKey);
  Preferences::setStringList(QStringLiteral("update_trusted_keys"),
                             {QString::fromStdString(other)});
  EXPECT_TRUE(Preferences::ownerOnly());
  keys = UpdateService::trustedKeys();
  // Again the built-in key and one more: the new key has replaced the former one from the settings
  // and not joined it.
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys.contains(other));
  ASSERT_EQ(lines.size(), 3);
  EXPECT_TRUE(lines[2].contains(QString::fromStdString(other)));
}

TEST_F(UpdateServiceTest, ChecksSignatureVersionAndPlatform) {
  const QByteArray artifact = "installer bytes";
  const Json m =
      signed_(manifest("1.4.0+7", artifact, QStringLiteral("https://m/MoxNode-1.4.0.zip")));

  // 1.4.0 is above 1.3.9 in its second part, so the release is offered. The `+7` stays in the
  // version that is reported.
  auto result = UpdateService::checkForUpdate(m, QStringLiteral("1.3.9"));
  ASSERT_TRUE(result.updateAvailable);
  EXPECT_EQ(result.reason, "verified newer release");
  EXPECT_EQ(result.version, "1.4.0+7");
  EXPECT_EQ(result.validSignatures, 1);
  EXPECT_EQ(result.threshold, 1);
  ASSERT_TRUE(result.artifact);
  // An entry written with `url` and `size` reads as mirrors and a size.
  EXPECT_EQ(result.artifact->mirrors, QStringList{QStringLiteral("https://m/MoxNode-1.4.0.zip")});
  EXPECT_EQ(result.artifact->sizeBytes, artifact.size());
  EXPECT_EQ(result.artifact->version, "1.4.0+7");

  // A missing part counts as zero and the part after `+` does not count, so 1.4 equals 1.4.0+7.
  // The next line shows that a leading `v` is ignored too.
  EXPECT_EQ(UpdateService::checkForUpdate(m, QStringLiteral("1.4")).reason, "already current");
  EXPECT_EQ(UpdateService::checkForUpdate(m, QStringLiteral("v1.4.0")).reason, "already current");

  Json tampered = m;
  // Changed after signing. The signature covers the platform entries as well, so another hash
  // makes the whole manifest invalid before its version matters.
  tampered["platforms"].begin().value()["sha256"] = std::string(64, '0');
  result = UpdateService::checkForUpdate(tampered, QStringLiteral("1.0"));
  EXPECT_FALSE(result.updateAvailable);
  EXPECT_EQ(result.reason, "manifest signature/threshold INVALID — refusing");
  EXPECT_EQ(result.validSignatures, 0);

  Json elsewhere = manifest("2.0.0", artifact, QStringLiteral("https://m/x"));
  // Replaced before signing, so the signature is good and the one obstacle left is the missing
  // platform. The reason then names both keys that were looked for.
  elsewhere["platforms"] = {{"android", {{"url", "https://m/a.apk"}}}};
  result = UpdateService::checkForUpdate(signed_(elsewhere), QStringLiteral("1.0"));
  EXPECT_EQ(result.reason, "no artifact for " + UpdateService::platformKeys().join(" or "));

  // The mirror list wins over `url`; an entry without either has no address and size 0.
  Json both = manifest("2.0.0", artifact, QStringLiteral("https://m/x"));
  // A reference into `both`, so the lines below change the manifest itself; it is signed
  // afterwards.
  auto& entry = both["platforms"].begin().value();
  entry["mirrors"] = {"https://a/x.msi", "https://b/x.msi"};
  // Wins over the `size` of 15 that `manifest` wrote for the same entry, and its fraction is cut
  // off: 42.9 is read as 42.
  entry["size_bytes"] = 42.9;
  // An entry's own version goes before the manifest's 2.0.0 for the artifact.
  entry["version"] = "2.0.1";
  result = UpdateService::checkForUpdate(signed_(both), QStringLiteral("1.0"));
  EXPECT_EQ(result.artifact->mirrors.size(), 2);
  EXPECT_EQ(result.artifact->sizeBytes, 42);
  EXPECT_EQ(result.artifact->version, "2.0.1");
  Json bare = manifest("2.0.0", artifact, QStringLiteral("x"));
  // An empty entry is still an entry: the artifact exists, with no mirrors and size 0, and nothing
  // is thrown.
  bare["platforms"].begin().value() = Json::object();
  result = UpdateService::checkForUpdate(signed_(bare), QStringLiteral("1.0"));
  EXPECT_TRUE(result.artifact->mirrors.isEmpty());
  EXPECT_EQ(result.artifact->sizeBytes, 0);

  // Members of the wrong type, and a version that could not name a file, fail the check.
  for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
           {"sha256", 7}, {"version", Json::array()}, {"version", "1.9 & calc"}}) {
    // Built anew in each round, so one wrong member is tested at a time. It is signed after the
    // change, which makes the member and not the signature the cause of the exception.
    Json bad = manifest("3.0.0", artifact, QStringLiteral("x"));
    bad["platforms"].begin().value()[key] = value;
    EXPECT_THROW(UpdateService::checkForUpdate(signed_(bad), QStringLiteral("1.0")),
                 std::runtime_error)
        << key;
  }
  Json notObject = manifest("3.0.0", artifact, QStringLiteral("x"));
  // The entry is a plain string where an object belongs, which throws just like a member of the
  // wrong type.
  notObject["platforms"].begin().value() = "https://m/x.exe";
  EXPECT_THROW(UpdateService::checkForUpdate(signed_(notObject), QStringLiteral("1.0")),
               std::runtime_error);
}

TEST(UpdateServicePaths, ArtifactExtensionsAndPlatformKeys) {
  // The ending comes from the last part of the address's path: a query, a dot in the host and a
  // dot in a folder name do not count, so `x.app?name=y.zip` gives `.app` and `a.b/c` falls back
  // to `.exe`. `.tar.gz` is recognised in capitals and returned in small letters, while `.MSI`
  // keeps its case.
  const std::pair<const char*, const char*> cases[] = {
      {"https://m/MoxNode-1.4.0.zip", ".zip"},  {"https://m/node.tar.gz", ".tar.gz"},
      {"https://m/NODE.TAR.GZ?x=1", ".tar.gz"}, {"https://m/setup.MSI", ".MSI"},
      {"https://m/download", ".exe"},           {"https://m/file.install", ".exe"},
      {"https://m.example/x", ".exe"},          {"https://m/a.b/c", ".exe"},
      {"https://m/x.app?name=y.zip", ".app"},   {"not a url.deb", ".deb"}};
  for (const auto& [url, ext] : cases) {
    EXPECT_EQ(UpdateService::artifactExt(QString::fromUtf8(url)), ext) << url;
  }
  const QStringList keys = UpdateService::platformKeys();
  // The more specific key comes first, and it is the generic one followed by an underscore and
  // more.
  ASSERT_EQ(keys.size(), 2);
  EXPECT_TRUE(keys[0].startsWith(keys[1] + "_")) << keys.join(",").toStdString();
}

// Adds a server whose answers the tests fill in by path. Paths without an entry get a 404, which
// serves as the missing mirror.
class UpdateDownloadTest : public UpdateServiceTest {
 protected:
  void SetUp() override {
    UpdateServiceTest::SetUp();
    // Made once the application object exists: a server made before it never hears a client.
    _server = std::make_unique<ScriptedHttpNode>();
    ASSERT_TRUE(_server->listening());
    // Looks in `routes` when a request arrives, so a test can add its answers after the server has
    // started.
    _server->answer = [this](const ScriptedHttpNode::Received& r) {
      const auto it = routes.find(r.path);
      return it == routes.end() ? ScriptedHttpNode::Answer{404, "missing", false} : it->second;
    };
  }
  // A process's first request can take seconds to leave; a stalled mirror costs the idle limit.
  static constexpr UpdateService::DownloadLimits kLimits{30s, 3s};

  // Describes the expected bytes, whatever the mirrors really send: a test turns a mirror bad by
  // routing other bytes to its path. The order of `paths` is the order of the mirrors.
  UpdateArtifact artifactFor(const QByteArray& bytes, QStringList paths, qint64 size = 0) {
    UpdateArtifact a;
    a.version = QStringLiteral("1.4.0");
    a.sha256 = QString::fromStdString(crypto::sha256Hex(crypto::asBytes(bytes.toStdString())));
    a.sizeBytes = size;
    for (const auto& p : paths) a.mirrors << url(*_server, p);
    return a;
  }

  std::map<QString, ScriptedHttpNode::Answer> routes;
  std::unique_ptr<ScriptedHttpNode> _server;
  // The good content. One repeated letter is enough, since a file of the same length filled with
  // another letter has a different hash.
  QByteArray _file = QByteArray(200'000, 'm');
};

TEST_F(UpdateDownloadTest, SkipsFailingMirrorsAndKeepsTheVerifiedFile) {
  routes["/cut/x.exe"] = {200, _file, false, false, 1000};
  routes["/good/MoxNode.bin"] = {200, _file};
  std::vector<double> progress;
  // The name comes from the first mirror even though the third serves the file.
  const auto artifact = artifactFor(
      _file, {"/missing/MoxNode-1.4.0.zip", "/cut/x.exe", "/good/MoxNode.bin"}, _file.size());
  const auto path = runTask(
      UpdateService::downloadVerifiedArtifact(
          artifact, [&](double f) { progress.push_back(f); }, kLimits));
  ASSERT_TRUE(path);
  // Named after the first mirror, in a folder of its own, holding only the good file.
  EXPECT_TRUE(path->endsWith("/mox-1.4.0.zip")) << path->toStdString();
  const QDir folder = QFileInfo(*path).dir();
  EXPECT_TRUE(folder.dirName().startsWith("mox_update_"));
  EXPECT_EQ(folder.entryList(QDir::Files), QStringList{"mox-1.4.0.zip"});
  QFile file(*path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), _file);
  ASSERT_FALSE(progress.empty());
  // The last report has to be exactly 1.0, although mirrors before the good one failed. Below,
  // each fraction has to lie above 0 and not beyond 1.
  EXPECT_EQ(progress.back(), 1.0);
  for (double f : progress) EXPECT_TRUE(f > 0 && f <= 1.0) << f;
  // Checks the finished file once more against the artifact, apart from the check made while
  // downloading.
  EXPECT_TRUE(runTask(UpdateService::verifyDownload(*path, artifact)));
  // A successful download leaves its folder to the caller, so the test has to remove it.
  QDir(folder).removeRecursively();
}

TEST_F(UpdateDownloadTest, RefusesAndDeletesWhatDoesNotMatch) {
  // As long as the real file, so the size cannot give it away and the hash has to.
  const QByteArray evil = QByteArray(_file.size(), 'e');
  routes["/evil.exe"] = {200, evil};
  // Sends 400,000 bytes where 200,000 are announced in the artifact, so it is wrong by its length.
  routes["/long.exe"] = {200, _file + _file};
  // Never finishes its answer, so the idle limit of 3 s has to move the download on to the next
  // mirror.
  routes["/stall.exe"] = {200, {}, true};
  routes["/nolength.exe"] = {200, evil, false, true};
  std::vector<double> progress;
  const auto artifact =
      artifactFor(_file, {"/evil.exe", "/long.exe", "/stall.exe", "/nolength.exe"}, _file.size());
  const auto path = runTask(
      UpdateService::downloadVerifiedArtifact(
          artifact, [&](double f) { progress.push_back(f); }, kLimits));
  // With no mirror left the result is empty; a bad mirror is not reported as an exception.
  EXPECT_FALSE(path);
  // Each mirror was asked, and nothing is left of any of them.
  EXPECT_GE(_server->received().size(), 4u);
  const QStringList left = QDir::temp().entryList({QStringLiteral("mox_update_*")}, QDir::Dirs);
  // The name to look for is `mox-1.4.0.exe`, from the artifact's version and the ending of the
  // first mirror. Folders of other runs may lie in the same place, so the file and not the folder
  // is what may not exist.
  for (const auto& name : left) {
    const QDir folder(QDir::temp().filePath(name));
    EXPECT_FALSE(folder.exists(QStringLiteral("mox-1.4.0.exe"))) << name.toStdString();
  }

  // No mirror: no folder at all.
  const auto before = QDir::temp().entryList({QStringLiteral("mox_update_*")}, QDir::Dirs).size();
  // Neither mirrors nor a progress callback are given; the call has to cope with both and end with
  // an empty result.
  EXPECT_FALSE(runTask(UpdateService::downloadVerifiedArtifact(UpdateArtifact{}, {}, kLimits)));
  EXPECT_EQ(QDir::temp().entryList({QStringLiteral("mox_update_*")}, QDir::Dirs).size(), before);
  // Tidies up the shared temporary folder. Just empty folders go, so one that still holds a file
  // is left alone.
  for (const auto& name : QDir::temp().entryList({QStringLiteral("mox_update_*")}, QDir::Dirs)) {
    QDir folder(QDir::temp().filePath(name));
    if (folder.isEmpty()) folder.removeRecursively();
  }
}

TEST(UpdateServiceLaunch, HandsTheFileToTheSystemAsProgramAndArguments) {
  // This test has no fixture to create the application object, so it asks for one before a task
  // runs.
  mox::testing::ensureApp();
  // Reports a successful start without starting anything, and keeps the request for the checks
  // below.
  auto runner = std::make_shared<platform::FakeProcessRunner>([](const platform::ProcessRequest&) {
    platform::ProcessResult r;
    r.started = true;
    return r;
  });
  platform::ScopedProcessRunner scoped(runner);
  // Holds spaces and an `&`, which a shell would take as separators. Passed on whole, the path
  // shows that it was not pasted into a command line.
  const QString path = QStringLiteral("/tmp/mox_update_x/mox-1.4.0 & calc.zip");
  EXPECT_TRUE(runTask(UpdateService::launchInstaller(path)));
  ASSERT_EQ(runner->requests().size(), 1u);
  // The path travels as one argument (or as the program itself), never inside a command text.
  const auto& request = runner->requests()[0];
  EXPECT_TRUE(request.program == path || request.arguments.contains(path));

  // A result left at its defaults means that the program did not start, and the launch has to
  // report that as false.
  runner->setHandler([](const platform::ProcessRequest&) { return platform::ProcessResult{}; });
  EXPECT_FALSE(runTask(UpdateService::launchInstaller(path)));
}

}  // namespace
}  // namespace mox::sdk
