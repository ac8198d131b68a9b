// The software updates card: its texts for every outcome of a check and of a download with
// scripted services, its controls in each state, and one whole run with the real update service
// against a local manifest and mirror.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <qcoro/qcorotimer.h>

#include "common/crypto/crypto.h"
#include "common/release/release_manifest.h"
#include "fakenode/fake_http_node.h"
#include "node/update_card.h"
#include "node/update_logic.h"
#include "platform/preferences.h"
#include "platform/process_runner.h"
#include "support/widget_test.h"
#include "ui_kit/busy_indicator.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::waitUntil;
using sdk::UpdateArtifact;
using sdk::UpdateCheckResult;
using namespace std::chrono_literals;

// The size is chosen for its text: 1536 / 1024 = 1.5, which the card shows as "1.5 KB". The hash
// and the mirror are placeholders, since the scripted download ignores the artifact it is given.
UpdateArtifact artifact(const QString& version = QStringLiteral("1.4.0")) {
  UpdateArtifact a;
  a.version = version;
  a.sha256 = QStringLiteral("ab");
  a.sizeBytes = 1536;
  a.mirrors = {QStringLiteral("https://m/x.exe")};
  return a;
}

// Services whose answers a test sets; a download waits until `release` is set.
struct Script {
  // An empty object stands for "a manifest was found", as the scripted check never reads it.
  // Resetting the optional means that none was.
  std::optional<Json> manifest = Json::object();
  // Must be set whenever there is a manifest, because calling an empty std::function throws.
  std::function<UpdateCheckResult()> check;
  std::optional<QString> path;
  bool throwOnDownload = false;
  bool launched = true;
  bool release = true;
  // Filled when a download starts, so it also tells a test that the download is under way.
  std::function<void(double)> progress;
  QStringList launches;
  int quits = 0;
};

// Each callback shares the script, so a test can change an answer or release a download while the
// logic is running. Fetching, checking and launching answer at once; the download is the one step
// that can be held.
UpdateServices scripted(std::shared_ptr<Script> s) {
  UpdateServices u;
  u.fetchVerifiedManifest = [s]() -> QCoro::Task<std::optional<Json>> { co_return s->manifest; };
  u.checkForUpdate = [s](const Json&, const QString&) { return s->check(); };
  u.appVersion = [] { return QStringLiteral("1.3.2"); };
  u.download = [s](UpdateArtifact,
                   std::function<void(double)> progress) -> QCoro::Task<std::optional<QString>> {
    // Stored before the wait, which lets the test drive the progress itself while the download is
    // held.
    s->progress = progress;
    while (!s->release) co_await QCoro::sleepFor(5ms);
    // Comes before the path is returned, so a script with both a path and throwOnDownload fails.
    if (s->throwOnDownload) throw std::runtime_error("disk full");
    co_return s->path;
  };
  u.launchInstaller = [s](QString path) -> QCoro::Task<bool> {
    // Recorded before the answer is given, so a launch that is refused counts as an attempt too.
    s->launches << path;
    co_return s->launched;
  };
  u.quit = [s] { ++s->quits; };
  // Keeps the wait before quitting short enough for a test.
  u.quitDelay = 1ms;
  return u;
}

// A check result that offers the update. Its version, the artifact's 1536 bytes and the one valid
// signature come back in the card's text: "Update 1.4.0 available (1.5 KB), signature verified
// (1/1)."
UpdateCheckResult available() {
  UpdateCheckResult r;
  r.updateAvailable = true;
  r.reason = UpdateCheckResult::kVerifiedNewer;
  r.version = QStringLiteral("1.4.0");
  r.artifact = artifact();
  r.validSignatures = 1;
  return r;
}

// A result without an offer: updateAvailable keeps its default. The reason may be one of the
// class's constants or free text; the card has its own sentence for kAlreadyCurrent and puts other
// text after "No update: ".
UpdateCheckResult refused(const char* reason) {
  UpdateCheckResult r;
  r.reason = QString::fromUtf8(reason);
  return r;
}

class UpdateCardTest : public mox::testing::WidgetFixture {};

TEST_F(UpdateCardTest, CheckOutcomesBecomeTheCardsTexts) {
  // The first row leaves check empty, which works because without a manifest it is not called. The
  // "bad manifest" row throws from the check, and the exception's text ends up in the status.
  const struct {
    const char* name;
    bool noManifest;
    std::function<UpdateCheckResult()> check;
    const char* status;
    bool offer;
  } cases[] = {
      {"none", true, {}, "No verified release found (no reachable, signed manifest).", false},
      {"current", false, [] { return refused(UpdateCheckResult::kAlreadyCurrent); },
       "You are on the latest version (1.3.2).", false},
      {"other platform", false, [] { return refused("no artifact for linux_x64 or linux"); },
       "No update: no artifact for linux_x64 or linux", false},
      {"bad manifest", false,
       []() -> UpdateCheckResult { throw std::runtime_error("platform entry is not an object"); },
       "Update check failed: platform entry is not an object", false},
      {"newer", false, available, "Update 1.4.0 available (1.5 KB), signature verified (1/1).",
       true},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<Script>();
    if (c.noManifest) script->manifest.reset();
    script->check = c.check;
    UpdateCard card(new UpdateLogic(scripted(script)));
    // Makes the card the owner of the logic, so both go together at the end of each pass.
    card.logic()->setParent(&card);
    // The card has to be on screen, because isVisible() is false for any child of a hidden window
    // and the checks on the update button would mean nothing.
    card.show();
    EXPECT_TRUE(card.checkButton()->isEnabled()) << c.name;
    EXPECT_FALSE(card.updateButton()->isVisible()) << c.name;
    card.checkButton()->click();
    // Waits for the flag to fall, so it relies on the click having raised it before returning.
    ASSERT_TRUE(waitUntil([&] { return !card.logic()->checkingUpdate(); })) << c.name;
    EXPECT_EQ(card.statusLabel()->text(), QString::fromUtf8(c.status)) << c.name;
    EXPECT_EQ(card.updateButton()->isVisible(), c.offer) << c.name;
    if (c.offer) {
      EXPECT_EQ(card.updateButton()->text(), "Update to 1.4.0");
    }
  }
}

TEST_F(UpdateCardTest, DownloadShowsProgressAndEndsInTheRightHandOver) {
  // The upper-case ending is deliberate: this path must still be handled as an installer, so the
  // comparison can't depend on case.
  const QString exe = QStringLiteral("/tmp/mox_update_a/mox-1.4.0.MSI");
  const QString zip = QStringLiteral("/tmp/mox_update_b/mox-1.4.0.zip");
  const QString portable =
      "\nIt is a portable build: run the MoxNode inside it in place of this one. Your wallet and "
      "data stay where they are.";
  // What happens depends on the kind of file and on whether it could be launched. An installer
  // that starts makes the app quit; one that doesn't leaves the app running and shows the path. An
  // archive never quits the app, and its text changes between "downloaded and opened" and "saved
  // to". The last two rows cover a download without a path and one that throws.
  const struct {
    const char* name;
    std::optional<QString> path;
    bool launched;
    bool throws;
    QString status;
    int quits;
  } cases[] = {
      {"installer", exe, true, false, QStringLiteral("Verified. Launching installer…"), 1},
      {"installer refused", exe, false, false,
       "Verified download saved to:\n" + exe + "\nOpen it to finish updating.", 0},
      {"archive", zip, true, false, "Verified 1.4.0 downloaded and opened:\n" + zip + portable, 0},
      {"archive kept", zip, false, false, "Verified 1.4.0 saved to:\n" + zip + portable, 0},
      {"refused", std::nullopt, true, false,
       QStringLiteral("Download failed or SHA-256 did not match the signed manifest — refused."),
       0},
      {"failure", exe, true, true, QStringLiteral("Update failed: disk full"), 0},
  };
  for (const auto& c : cases) {
    auto script = std::make_shared<Script>();
    script->check = available;
    script->path = c.path;
    script->launched = c.launched;
    script->throwOnDownload = c.throws;
    // Holds the download so the state in between can be checked before the outcome.
    script->release = false;
    UpdateCard card(new UpdateLogic(scripted(script)));
    card.logic()->setParent(&card);
    card.show();
    card.checkButton()->click();
    ASSERT_TRUE(waitUntil([&] { return card.updateButton()->isVisible(); })) << c.name;
    card.updateButton()->click();
    ASSERT_TRUE(waitUntil([&] { return bool(script->progress); })) << c.name;
    // Until the length is known the bar runs without a value; both buttons wait.
    EXPECT_EQ(card.statusLabel()->text(), "Downloading & verifying 1.4.0…");
    EXPECT_TRUE(card.progressStrip()->isVisible());
    EXPECT_FALSE(card.progressBar()->isVisible());
    EXPECT_FALSE(card.checkButton()->isEnabled());
    EXPECT_FALSE(card.updateButton()->isEnabled());
    // Called directly from the test in place of a real transfer. The first known value swaps the
    // strip for the bar, and 0.5 must land on half of the bar's maximum.
    script->progress(0.5);
    EXPECT_TRUE(card.progressBar()->isVisible());
    EXPECT_EQ(card.progressBar()->value(), card.progressBar()->maximum() / 2);
    script->release = true;
    // When the app is to quit, the quit call itself is awaited, as it comes after a delay.
    // Otherwise the end of the download is awaited, and the controls must be usable again.
    if (c.quits) {
      ASSERT_TRUE(waitUntil([&] { return script->quits > 0; })) << c.name;
    } else {
      ASSERT_TRUE(waitUntil([&] { return !card.logic()->downloading(); })) << c.name;
      EXPECT_TRUE(card.checkButton()->isEnabled()) << c.name;
      EXPECT_FALSE(card.progressBar()->isVisible()) << c.name;
    }
    EXPECT_EQ(card.statusLabel()->text(), c.status) << c.name;
    // A refusal or a failure reads as an error, in red; the rest in the body colour.
    const bool failed = !c.path || c.throws;
    EXPECT_EQ(card.logic()->statusFailed(), failed) << c.name;
    EXPECT_EQ(card.statusLabel()->styleSheet().contains(ui::Theme::css(ui::colors::red)), failed)
        << c.name;
    EXPECT_EQ(script->quits, c.quits) << c.name;
    // One launch for each download that gave a path, even where the launch was refused, and none
    // after a mismatch or an exception.
    EXPECT_EQ(script->launches.size(), c.path && !c.throws ? 1 : 0) << c.name;
  }
}

TEST_F(UpdateCardTest, ACardClosedDuringADownloadIsLeftAlone) {
  auto script = std::make_shared<Script>();
  script->check = available;
  script->path = QStringLiteral("/tmp/x/mox-1.4.0.zip");
  script->release = false;
  // Created on the heap so that it can be deleted in the middle of the download; the logic, being
  // its child, is deleted with it.
  auto* card = new UpdateCard(new UpdateLogic(scripted(script)));
  card->logic()->setParent(card);
  // The check has to finish first, since it supplies the artifact that downloadAndApply works on.
  mox::testing::runTask(card->logic()->checkForUpdate());
  card->logic()->downloadAndApply();
  ASSERT_TRUE(waitUntil([&] { return bool(script->progress); }));
  delete card;
  // The script still holds the callback after the card is gone, so calling it must not touch the
  // card or its logic.
  script->progress(0.7);
  script->release = true;
  // The download still finishes (and opens its file); nothing is drawn any more.
  ASSERT_TRUE(waitUntil([&] { return script->launches.size() == 1; }));
}

// The real check and download: a manifest signed by a test release key from a local server,
// the artifact from a mirror on the same server, the archive handed to a fake system opener.
TEST_F(UpdateCardTest, RealServicesFindVerifyAndOpenASignedRelease) {
  // A fresh key pair for each run: the public half is entered as trusted in the preferences, and
  // the seed signs the manifest further down.
  const auto key = crypto::ed25519Generate();
  platform::Preferences::setStringList(QStringLiteral("update_trusted_keys"),
                                       {QString::fromStdString(crypto::toHex(key.publicKey))});
  fakenode::ScriptedHttpNode server;
  ASSERT_TRUE(server.listening());
  const QByteArray bytes(4096, 'z');
  const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
  Json manifest = Json::object();
  manifest["kind"] = "mox-distribution-manifest";
  manifest["version"] = "99.0.0";
  // Uses the last of the service's own platform keys, so the entry fits whichever system the test
  // runs on.
  manifest["platforms"][sdk::UpdateService::platformKeys().last().toStdString()] = {
      {"url", (base + "/MoxNode-99.0.0.zip").toStdString()},
      {"mirrors", {(base + "/MoxNode-99.0.0.zip").toStdString()}},
      {"sha256", crypto::sha256Hex(crypto::asBytes(bytes.toStdString()))},
      {"size", bytes.size()},
      {"size_bytes", bytes.size()}};
  // Signed once every field is in place; a field changed after this would no longer match the
  // signature.
  release::addSignature(manifest, key.seed);
  server.answer = [&](const fakenode::ScriptedHttpNode::Received& r) {
    if (r.path == "/mox-manifest.json") return fakenode::ScriptedHttpNode::json(200, manifest);
    if (r.path == "/MoxNode-99.0.0.zip") return fakenode::ScriptedHttpNode::Answer{200, bytes};
    return fakenode::ScriptedHttpNode::Answer{404, "no"};
  };
  platform::Preferences::setStringList(QStringLiteral("update_manifest_urls"),
                                       {base + "/mox-manifest.json"});
  // Reports every program as started without running it, and keeps the requests so the test can
  // see what would have been opened.
  auto runner = std::make_shared<platform::FakeProcessRunner>([](const platform::ProcessRequest&) {
    platform::ProcessResult r;
    r.started = true;
    return r;
  });
  platform::ScopedProcessRunner scoped(runner);

  // The real services with just the version replaced: 1.0.0 is below the manifest's 99.0.0, so the
  // release counts as newer.
  auto services = UpdateServices::real();
  services.appVersion = [] { return QStringLiteral("1.0.0"); };
  UpdateCard card(new UpdateLogic(services));
  card.logic()->setParent(&card);
  card.show();
  card.checkButton()->click();
  // A longer limit than the default, as this goes through real HTTP requests. The size shown is
  // 4096 / 1024 = 4.0 KB.
  ASSERT_TRUE(waitUntil([&] { return !card.logic()->checkingUpdate(); }, 20'000));
  EXPECT_EQ(card.statusLabel()->text(),
            "Update 99.0.0 available (4.0 KB), signature verified (1/1).");
  card.updateButton()->click();
  ASSERT_TRUE(waitUntil([&] { return !card.logic()->downloading(); }, 20'000));
  ASSERT_EQ(runner->requests().size(), 1u);
  const auto& request = runner->requests()[0];
  // The way a file is opened differs between systems: the path is either the last argument of an
  // opener or, without arguments, the program itself.
  const QString opened = request.arguments.isEmpty() ? request.program : request.arguments.last();
  EXPECT_TRUE(card.statusLabel()->text().startsWith("Verified 99.0.0 downloaded and opened:\n"));
  EXPECT_TRUE(card.statusLabel()->text().contains(opened));
  EXPECT_EQ(QFileInfo(opened).size(), bytes.size());
  // The download outlives the card, so the test removes the directory it was saved in.
  QFileInfo(opened).dir().removeRecursively();
}

}  // namespace
}  // namespace mox::screens
