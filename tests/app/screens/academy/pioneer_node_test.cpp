// The certification page offscreen against the real mox-node, opened from the academy tab's
// course cards as the citizen would: the three study guides, a passed assessment (answered
// from the node's question bank) with its badge and share card, then the course card, the
// academy header and the profile's row showing the certification once the page has closed;
// and three failed attempts, each offering "Study Again", ending in the node's cooldown.

#ifdef MOX_NODE_EXECUTABLE

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <map>

#include "academy/academy_screen.h"
#include "academy/pioneer_screen.h"
#include "platform/background.h"
#include "profile/profile_logic.h"
#include "profile/profile_screen.h"
#include "requests/wallet/requests_fixture.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"
#include "ui_kit/surfaces.h"

namespace mox::requeststest {
namespace {

using screens::AcademyLogic;
using screens::AcademyScreen;
using screens::AcademyServices;
using screens::PioneerLogic;
using screens::PioneerScreen;
using screens::PioneerServices;
using screens::PioneerView;

// The bank's letter of every question, by id.
std::map<qint64, QString> bankLetters() {
  QFile file(QStringLiteral(MOX_PIONEER_BANK_FILE));
  EXPECT_TRUE(file.open(QIODevice::ReadOnly));
  const auto bank = json::parse(file.readAll().toStdString());
  std::map<qint64, QString> letters;
  if (!bank) return letters;
  for (const auto& q : (*bank)["questions"]) {
    letters[q["id"].get<qint64>()] = QString::fromStdString(q["correct"].get<std::string>());
  }
  return letters;
}

class PioneerNodeTest : public RequestsNodeFixture {
 protected:
  static void SetUpTestSuite() {
    mox::testing::ensureWidgetApp();
    RequestsNodeFixture::SetUpTestSuite();
  }

  // The academy tab on its page stack, signed in as `citizen`; a course card opens the page.
  class Running {
   public:
    Running(PioneerNodeTest& test, Installation& home, const Citizen& citizen)
        : _start(test, home), id(citizen.id) {
      test.signIn(citizen);
      run(sdk::WalletEngine::initialise());
      auto& services = _start.runtime().services();
      stack = std::make_unique<ui::Navigator>();
      tab = new AcademyScreen(new AcademyLogic(citizen.id, AcademyServices::real(services)));
      tab->setCertificationPage([&services, ownId = citizen.id] {
        return ui::closedByBack(
            new PioneerScreen(new PioneerLogic(ownId, PioneerServices::real(services))));
      });
      stack->push(tab, ui::Navigator::Fade{0});
      ui::setModalHost(stack.get());
      stack->resize(1280, 720);
      stack->show();
      EXPECT_TRUE(pumpUntil([&] { return !tab->logic()->statusLoading(); }, 20s));
    }
    ~Running() {
      stack.reset();
      platform::Background::settle(std::chrono::seconds(5));
    }

    PioneerScreen* page() const { return stack->findChild<PioneerScreen*>(); }
    template <class T>
    T* child(const QString& name) const {
      return stack->findChild<T*>(name);
    }
    void click(const QString& name) const {
      auto* button = child<QPushButton>(name);
      ASSERT_NE(button, nullptr) << name.toStdString();
      ASSERT_TRUE(button->isEnabled()) << name.toStdString();
      QTest::mouseClick(button, Qt::LeftButton);
    }
    QString text(const QString& name) const {
      if (auto* label = child<QLabel>(name)) return label->text();
      if (auto* label = child<QLabel>(name + QStringLiteral("_text"))) return label->text();
      if (auto* button = child<QPushButton>(name)) return button->text();
      return QStringLiteral("(no %1)").arg(name);
    }
    bool showing(PioneerView view) const {
      return pumpUntil([&] { return page() && page()->logic()->view() == view; }, 20s);
    }
    // Answers every question, the bank's letter when `right`, another otherwise.
    void answerAll(const std::map<qint64, QString>& letters, bool right) const {
      auto* logic = page()->logic();
      const auto count = logic->questions().size();
      for (std::size_t i = 0; i < count; ++i) {
        const qint64 qid = logic->questionKey(static_cast<int>(i));
        const QString correct = letters.at(qid);
        const QString pick = right ? correct : (correct == "A" ? QStringLiteral("B") : QStringLiteral("A"));
        click(QStringLiteral("pioneer_option_") + pick);
        click(QStringLiteral("pioneer_next"));
      }
    }

   private:
    InstallationStart _start;

   public:
    QString id;
    std::unique_ptr<ui::Navigator> stack;
    AcademyScreen* tab = nullptr;
  };
};

TEST_F(PioneerNodeTest, APassCertifiesOnTheCardTheHeaderAndTheProfile) {
  const auto letters = bankLetters();
  const Citizen ada = enrolled();
  Installation home;
  Running app(*this, home, ada);
  EXPECT_EQ(app.text("academy_course_state_relay_engineer"), QStringLiteral("Start course →"));
  EXPECT_FALSE(app.child<QWidget>("academy_certified_badge")->isVisible());

  app.click(QStringLiteral("academy_course_relay_engineer"));
  ASSERT_TRUE(app.showing(PioneerView::choosing));
  // Each guide with its topics and the start button for a track never tried.
  const std::pair<const char*, const char*> guides[] = {
      {"enrollment_agent", "9 topics"}, {"protocol_specialist", "12 topics"},
      {"relay_engineer", "8 topics"}};
  for (const auto& [track, topics] : guides) {
    app.click(QStringLiteral("pioneer_study_") + track);
    ASSERT_TRUE(app.showing(PioneerView::guide));
    EXPECT_EQ(app.text("pioneer_guide_count"), QString::fromUtf8(topics));
    EXPECT_EQ(app.text("pioneer_start"), QStringLiteral("Start Assessment (3 attempts remaining)"));
    if (std::string_view(track) != "relay_engineer") app.click("pioneer_back_to_certifications");
  }

  app.click(QStringLiteral("pioneer_start"));
  ASSERT_TRUE(app.showing(PioneerView::assessment));
  EXPECT_EQ(app.text("pioneer_position"), QStringLiteral("Question 1 of 15"));
  app.answerAll(letters, true);
  ASSERT_TRUE(app.showing(PioneerView::results));
  EXPECT_EQ(app.text("pioneer_score"), QStringLiteral("Score: 100% — Passed"));
  EXPECT_EQ(app.text("pioneer_passed_code"), QStringLiteral("[OP]"));
  EXPECT_NE(app.child<QWidget>("pioneer_badge"), nullptr);
  EXPECT_NE(app.child<QWidget>("pioneer_share"), nullptr);
  EXPECT_EQ(app.text("pioneer_message"),
            QStringLiteral("Congratulations! You are now a certified relay engineer on the MOX "
                           "Network."));

  // Back on the chooser, the track shows as held once the status read behind the results is in.
  app.click(QStringLiteral("pioneer_back_to_certifications"));
  EXPECT_TRUE(pumpUntil([&] {
    return app.child<QWidget>("pioneer_card_relay_engineer_certified") != nullptr;
  }, 20s));
  EXPECT_NE(app.child<QWidget>("pioneer_stats"), nullptr);

  // Closing the page reads the academy's status again.
  QTest::mouseClick(app.page()->findChild<ui::AppBar*>()->backButton(), Qt::LeftButton);
  EXPECT_TRUE(pumpUntil([&] {
    return app.stack->top() == app.tab &&
           app.text("academy_course_state_relay_engineer") == QStringLiteral("✓ Certified");
  }, 20s));
  EXPECT_TRUE(app.child<QWidget>("academy_certified_badge")->isVisible());
  EXPECT_EQ(app.text("academy_course_code_relay_engineer"), QStringLiteral("[OP]"));

  // The profile's certifications row carries the track's chip.
  screens::ProfileScreen profile(new screens::ProfileLogic(ada.id));
  profile.resize(1280, 720);
  profile.show();
  run(profile.logic()->loadCerts());
  auto* badges = profile.findChild<QWidget*>(QStringLiteral("profileCertBadges"));
  ASSERT_NE(badges, nullptr);
  EXPECT_TRUE(badges->isVisible());
  QStringList chips;
  for (auto* chip : badges->findChildren<QLabel*>()) chips << chip->text();
  EXPECT_TRUE(chips.contains(QStringLiteral("[RE]"))) << chips.join(' ').toStdString();
}

TEST_F(PioneerNodeTest, ThreeFailuresOfferStudyAgainThenTheCooldown) {
  const auto letters = bankLetters();
  const Citizen ben = enrolled();
  Installation home;
  Running app(*this, home, ben);
  app.click(QStringLiteral("academy_course_enrollment_agent"));
  ASSERT_TRUE(app.showing(PioneerView::choosing));
  app.click(QStringLiteral("pioneer_study_enrollment_agent"));
  const char* notes[] = {"2 attempts remaining this 48-hour window",
                         "1 attempt remaining this 48-hour window",
                         "48-hour cooldown started. Come back and try again after reviewing the "
                         "guide."};
  for (const char* note : notes) {
    ASSERT_TRUE(app.showing(PioneerView::guide));
    // The count comes from the status read when the page opened.
    EXPECT_EQ(app.text("pioneer_start"), QStringLiteral("Start Assessment (3 attempts remaining)"));
    app.click(QStringLiteral("pioneer_start"));
    ASSERT_TRUE(app.showing(PioneerView::assessment));
    app.answerAll(letters, false);
    ASSERT_TRUE(app.showing(PioneerView::results));
    EXPECT_EQ(app.text("pioneer_score"), QStringLiteral("Score: 0% — Not Passed"));
    EXPECT_EQ(app.text("pioneer_attempts_note"), QString::fromUtf8(note));
    app.click(QStringLiteral("pioneer_study_again"));
  }
  ASSERT_TRUE(app.showing(PioneerView::guide));
  app.click(QStringLiteral("pioneer_start"));
  EXPECT_TRUE(pumpUntil([&] { return app.child<QLabel>("pioneer_error_text") != nullptr; }, 20s));
  EXPECT_TRUE(QRegularExpression(QStringLiteral(
                  "^Cooldown active — 3 attempts used\\. Try again after \\d{1,2}/\\d{1,2} \\d\\d:\\d\\d$"))
                  .match(app.text("pioneer_error_text"))
                  .hasMatch())
      << app.text("pioneer_error_text").toStdString();

  // A fresh read of the status closes the track on its card.
  app.click(QStringLiteral("pioneer_back_to_certifications"));
  platform::Background::detach(app.page()->logic()->loadStatus(), "TEST");
  EXPECT_TRUE(pumpUntil([&] {
    return app.child<QWidget>("pioneer_card_enrollment_agent_cooldown") != nullptr;
  }, 20s));
  EXPECT_EQ(app.child<QPushButton>("pioneer_study_enrollment_agent"), nullptr);
}

}  // namespace
}  // namespace mox::requeststest

#endif  // MOX_NODE_EXECUTABLE
