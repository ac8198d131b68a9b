// The wizard after the scan without a node: the binding's threshold, fresh keys for one palm,
// the PIN pad's table, the words' confirmation and a registration that gets no answer.

#include <QApplication>
#include <QPushButton>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <random>

#include "enrollment/enrollment_step_pages.h"
#include "enrollment_fixture.h"
#include "support/qt_coro_test.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens::testing {
namespace {

using platform::Preferences;

// The fixed seed makes each call with the same argument return the same 128 values, so two calls
// stand for one palm scanned twice.
std::vector<double> palm(std::uint32_t seed = 7) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> value(-0.2, 0.2);
  std::vector<double> v(128);
  for (double& x : v) x = value(random);
  return v;
}

// Brings the wizard to the step after a capture without using the camera, with a scripted node and
// a readable PIN hash. Tests change `publicKey` or pass an `answer` before the capture and read
// the frames from `sent` afterwards.
class EnrollmentSteps : public EnrollmentFixture {
 protected:
  void SetUp() override {
    EnrollmentFixture::SetUp();
    timings.pinPause = 1ms;
  }

  // The scripted node answers nothing unless `answer` gives a reply.
  EnrollmentLogic& capturedWith(
      std::vector<double> values, bool fakeRegistration = true,
      std::function<std::optional<json::Json>(const json::Json&)> answer = {}) {
    EnrollmentServices s = services();
    // With both left empty, neither a duplicate check nor a local record can affect what these
    // tests look at.
    s.duplicateCheck = nullptr;
    s.saveLocalRecord = nullptr;
    // Keeps the PIN and the citizen ID legible, so a test can tell from the stored hash that both
    // were passed on correctly: 123456 gives "hash:123456:" and the ID.
    s.hashPin = [](QString pin, QString id) -> QCoro::Task<QString> {
      co_return QStringLiteral("hash:") + pin + QStringLiteral(":") + id;
    };
    if (fakeRegistration) {
      scriptNode(s.registration,
                 [this, answer](const json::Json& frame) -> std::optional<json::Json> {
                   // Recorded before the answer is worked out, so a request that gets no reply is
                   // still counted.
                   sent.push_back(frame);
                   return answer ? answer(frame) : std::nullopt;
                 });
      s.registration.publicKey = [this]() -> QCoro::Task<std::optional<QString>> {
        const auto key = publicKey;
        co_return key;
      };
    }
    return captured(std::move(s), std::move(values));
  }

  // Types `keys` on the pad: digits, "<" for the backspace and "." to let the pad's pause run
  // out after a full entry (waited for, not timed: a loaded machine runs the pause late, and a
  // digit typed before it ran would be dropped).
  void type(const QString& keys) {
    // A failed wait below returns from this helper only; the calling test carries on and reports
    // its own checks as well.
    for (QChar key : keys) {
      if (key == u'<') {
        logic->pinBackspace();
      } else if (key == u'.') {
        ASSERT_TRUE(waitUntil([this] {
          // A full entry ends in one of two ways: it is emptied, for the repeat or after a
          // mismatch, or the matching repeat takes the wizard to another step.
          return logic->pinEntry().size() < 6 || logic->step() != EnrollStep::pinSetup;
        }));
      } else {
        logic->pinDigit(key.digitValue());
      }
    }
  }

  // Empty stands for a registration key that cannot be had; it is read at each request for the
  // key.
  std::optional<QString> publicKey = QString(64, u'a');
  // Grows over all captures in a test; a loop that counts frames per case has to clear it.
  std::vector<json::Json> sent;
};

TEST_F(EnrollmentSteps, TheThresholdIsTheUpperMedianOfTheQuantisedValues) {
  auto values = palm();
  std::vector<double> ramp;
  // 64 values from 0.01 to 0.64. Sorted, the two middle ones are 0.32 and 0.33, so the upper
  // median is 0.33, while their average would be 0.325.
  for (int i = 1; i <= 64; ++i) ramp.push_back(i / 100.0);
  // Shuffled so that the result depends on sorting and not on the order in which the values lie in
  // the palm.
  std::shuffle(ramp.begin(), ramp.end(), std::mt19937(3));
  const auto& positions = sdk::FuzzyCommitment::selectedPositions();
  // Only the selected positions get the ramp; the others keep values between -0.2 and 0.2, which
  // would pull the median down if they were counted. There may be no more positions than the
  // ramp's 64 values.
  for (std::size_t i = 0; i < positions.size(); ++i) values[positions[i]] = ramp[i];
  auto& l = capturedWith(values);
  ASSERT_EQ(l.step(), EnrollStep::pinSetup);
  EXPECT_DOUBLE_EQ(l.binding()->threshold, 0.33);
}

TEST_F(EnrollmentSteps, TwoEnrollmentsOfOnePalmGetTheirOwnKeyIdAndWords) {
  auto& first = capturedWith(palm());
  // Copied out before the second capture, which may replace the logic that `first` refers to.
  const auto id = first.citizenId();
  const auto words = first.mnemonic();
  const auto key = first.binding()->masterKeyHash;
  EXPECT_EQ(words.size(), 12);
  EXPECT_TRUE(id.startsWith(QStringLiteral("MOX-")));
  auto& second = capturedWith(palm());
  EXPECT_NE(second.citizenId(), id);
  EXPECT_NE(second.mnemonic(), words);
  EXPECT_NE(second.binding()->masterKeyHash, key);
}

// One row of the pad's table: the keys in type()'s notation and the state expected after them.
// `entry` is compared only in rows that stay on the PIN step.
struct PinCase {
  const char* name;
  QString keys;
  QString entry;
  bool confirming;
  QString error;
  EnrollStep step;
};

TEST_F(EnrollmentSteps, PinPad) {
  const QString mismatch = QStringLiteral("PINs do not match \u2014 try again");
  // A row without a final "." is read before the pad's pause is waited for, which is why the
  // seven-digit row still finds a full entry. In "123456.654321.4" the mismatch empties the pad
  // and drops the first PIN, so the 4 begins a new one.
  const std::vector<PinCase> cases = {
      {"a seventh digit is ignored", "1234567", "123456", false, {}, EnrollStep::pinSetup},
      {"backspace on an empty entry", "<", "", false, {}, EnrollStep::pinSetup},
      {"backspace drops the last digit", "12<3", "13", false, {}, EnrollStep::pinSetup},
      {"six digits ask again", "111111.", "", true, {}, EnrollStep::pinSetup},
      {"backspace while confirming", "123456.12<", "1", true, {}, EnrollStep::pinSetup},
      {"a mismatch starts over", "123456.654321.", "", false, mismatch, EnrollStep::pinSetup},
      {"the next key clears the error", "123456.654321.4", "4", false, {}, EnrollStep::pinSetup},
      {"a match moves on", "123456.123456.", "123456", true, {}, EnrollStep::seedPhrase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A pin_hash left from earlier would fail the check that nothing is stored before the two
    // entries match.
    Preferences::clear();
    auto& l = capturedWith(palm());
    type(c.keys);
    if (c.step == EnrollStep::seedPhrase) {
      // The PIN is hashed and stored asynchronously, so the hash is read once the wizard has moved
      // on.
      ASSERT_TRUE(waitUntil([&] { return l.step() == EnrollStep::seedPhrase; }));
      EXPECT_EQ(Preferences::getString(QStringLiteral("pin_hash")),
                QStringLiteral("hash:123456:") + l.citizenId());
    } else {
      EXPECT_EQ(l.pinEntry(), c.entry);
      EXPECT_FALSE(Preferences::contains(QStringLiteral("pin_hash")));
    }
    EXPECT_EQ(l.confirmingPin(), c.confirming);
    EXPECT_EQ(l.pinError(), c.error);
    EXPECT_EQ(l.step(), c.step);
  }
}

// On the narrowest window the words page's button breaks its label in two; it grows to hold both
// lines instead of cutting them at its edges.
TEST_F(EnrollmentSteps, TheWordsButtonHoldsBothLinesOfItsLabelOnANarrowWindow) {
  auto& l = capturedWith(palm());
  type(QStringLiteral("123456.123456."));
  ASSERT_TRUE(waitUntil([&] { return l.step() == EnrollStep::seedPhrase; }));
  // A local of the test, so the pages inside it are destroyed before the fixture's logic they
  // point to.
  QWidget host;
  auto* column = new QVBoxLayout(&host);
  column->addWidget(new EnrollmentStepPages(&l, &host));
  host.resize(ui::window::minimumWidth, ui::window::minimumHeight);
  host.show();
  // Lets the layout settle; the label and the height depend on the width the button really gets.
  QApplication::processEvents();
  auto* button = host.findChild<QPushButton*>(QStringLiteral("enroll_seed_continue"));
  ASSERT_NE(button, nullptr);
  // The break is a real newline in the text, and exactly one of them means the two lines that the
  // height check below counts on.
  ASSERT_EQ(button->text().count(u'\n'), 1) << button->text().toStdString();
  EXPECT_GE(button->height(), 2 * button->fontMetrics().lineSpacing() + 2 * ui::space::xs);

  // Widening the same window has to take the newline out again.
  host.resize(ui::window::defaultWidth, ui::window::defaultHeight);
  QApplication::processEvents();
  EXPECT_FALSE(button->text().contains(u'\n'));
}

TEST_F(EnrollmentSteps, TheProtectionFlagsKeepThePendingStateWithItsSecretsInTheSecureStore) {
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "skip" : "pin");
    Preferences::clear();
    // Without a registration key the pending state must still be written, with an empty public
    // key.
    publicKey.reset();
    auto values = palm();
    // A value outside palm()'s range is easy to find in the stored text, where four decimals turn
    // 0.987654 into 0.9877. The commas on both sides show that it is a whole entry within the
    // list.
    values[5] = 0.987654;
    auto& l = capturedWith(values);
    if (skip) {
      mox::testing::runTask(l.skipPin());
    } else {
      type(QStringLiteral("482915.482915."));
      ASSERT_TRUE(waitUntil([&] { return l.step() == EnrollStep::seedPhrase; }));
    }
    EXPECT_EQ(l.step(), EnrollStep::seedPhrase);
    EXPECT_EQ(Preferences::contains(QStringLiteral("pin_hash")), !skip);
    EXPECT_TRUE(Preferences::getBool(QStringLiteral("enroll_pending")));
    EXPECT_EQ(Preferences::getString(QStringLiteral("quendal_id")), l.citizenId());
    EXPECT_EQ(Preferences::getString(QStringLiteral("pending_public_key")), QString());
    EXPECT_TRUE(Preferences::getString(QStringLiteral("pending_palm_embedding")).contains(QStringLiteral(",0.9877,")));
    EXPECT_EQ(Preferences::getDouble(QStringLiteral("pending_threshold")), l.binding()->threshold);
    // The key hash and the helper data must be absent from the plain settings and present in the
    // secure store, so both places are checked.
    EXPECT_FALSE(Preferences::contains(QStringLiteral("pending_key_hash")));
    EXPECT_FALSE(Preferences::contains(QStringLiteral("pending_helper_data")));
    auto store = platform::secureStore();
    EXPECT_EQ(mox::testing::runTask(store->read(QStringLiteral("pending_key_hash"))),
              l.binding()->masterKeyHash);
    EXPECT_EQ(mox::testing::runTask(store->read(QStringLiteral("pending_helper_data"))),
              l.binding()->helperDataBase64());
  }
}

TEST_F(EnrollmentSteps, AnUnansweredRegistrationFailsAndTryAgainLeadsToNewUnconfirmedWords) {
  auto& l = capturedWith(palm());
  mox::testing::runTask(l.skipPin());
  const auto words = l.mnemonic();
  // Has no effect until confirmSeed() has been called, so no registration starts here.
  l.continueFromSeed();
  EXPECT_EQ(l.step(), EnrollStep::seedPhrase);  // the words are not confirmed yet
  l.confirmSeed();
  EXPECT_TRUE(l.seedConfirmed());
  l.continueFromSeed();
  ASSERT_TRUE(waitUntil([&] { return l.step() == EnrollStep::failed; }, 5000));
  EXPECT_EQ(l.errorMessage(), QStringLiteral("Enrollment registration failed \u2014 no ACK"));
  EXPECT_FALSE(l.offersRecovery());
  // Without an acknowledgement the palm's own request is not sent, so the first frame stays the
  // only one.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::getString(sent[0], "type"), "ENROLLMENT_REGISTER");
  EXPECT_EQ(json::getString(sent[0], "public_key"), std::string(64, 'a'));
  EXPECT_TRUE(Preferences::getBool(QStringLiteral("enroll_pending")));  // a later start finishes

  l.tryAgain();
  EXPECT_EQ(l.step(), EnrollStep::onboarding);
  l.startEnrollment();
  l.livenessFinished(QVariantMap{{QStringLiteral("proof"), QStringLiteral("p")}});
  ASSERT_TRUE(waitUntil([&] { return l.step() == EnrollStep::scanLeft; }));
  // The camera loop must stop before a palm is handed over directly, or a lock of its own could
  // start a second capture.
  l.stopLoop();
  mox::testing::runTask(l.handlePalmCaptured(palm()));
  EXPECT_EQ(l.step(), EnrollStep::pinSetup);
  // The palm is the same as before, so the different words show that the new attempt made a fresh
  // key.
  EXPECT_NE(l.mnemonic(), words);
  EXPECT_FALSE(l.seedConfirmed());
}

TEST_F(EnrollmentSteps, ARefusedRegistrationSaysTheNodesCodeInPlainWords) {
  struct Case {
    const char* ackError;   // the first request's refusal; empty: accepted
    const char* palmError;  // the second request's refusal
    const char* message;
  };
  // An empty first field lets the first request through, so the second one decides. With both
  // empty the palm is refused without a code, which gives the general message.
  const Case cases[] = {
      {"ALREADY_ENROLLED", "", "This citizen ID is already enrolled with another key."},
      {"", "PALM_ALREADY_ENROLLED", "RELAY ERROR: This palm is already enrolled."},
      {"", "", "RELAY ERROR: Palm registration failed"},
  };
  for (const auto& c : cases) {
    sent.clear();
    const auto refusal = [](const char* code) {
      json::Json reply{{"success", false}};
      // An empty code leaves the field out altogether instead of sending an empty error.
      if (*code) reply["error"] = code;
      return reply;
    };
    auto& l = capturedWith(palm(), true, [&](const json::Json& frame) -> std::optional<json::Json> {
      if (json::getString(frame, "type") == "ENROLLMENT_REGISTER") {
        return *c.ackError ? refusal(c.ackError) : json::Json{{"success", true}};
      }
      return refusal(c.palmError);
    });
    mox::testing::runTask(l.skipPin());
    l.confirmSeed();
    l.continueFromSeed();
    ASSERT_TRUE(waitUntil([&] { return l.step() == EnrollStep::failed; }, 5000)) << c.message;
    EXPECT_EQ(l.errorMessage(), QString::fromUtf8(c.message));
    // None of them is the duplicate palm the recovery answers.
    EXPECT_FALSE(l.offersRecovery()) << c.message;
  }
}

}  // namespace
}  // namespace mox::screens::testing
