// The Academy tab offscreen against the real mox-node, as two installations of the app would use
// it one after another: one citizen publishes through the form (its checks, a text over the
// node's size limit, the bond in the bonds pool with the supply whole), another finds the
// article with and without a category, reads and upvotes it (the count and the bond), and a
// citizen without coins has the upvote withdrawn with the node's reason.

#ifdef MOX_NODE_EXECUTABLE

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "../../../node/support/http_client.h"
#include "academy/academy_screen.h"
#include "academy/article_sheets.h"
#include "platform/background.h"
#include "requests/wallet/requests_fixture.h"
#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"

namespace mox::requeststest {
namespace {

using screens::AcademyLogic;
using screens::AcademyScreen;
using screens::AcademyServices;
using screens::PublishArticleForm;
using screens::PublishArticleLogic;
using sdk::WalletRequests;

class AcademyNodeTest : public RequestsNodeFixture {
 protected:
  static void SetUpTestSuite() {
    mox::testing::ensureWidgetApp();
    RequestsNodeFixture::SetUpTestSuite();
  }
  void SetUp() override {
    RequestsNodeFixture::SetUp();
    alice = enrolled();
    bob = enrolled();
    carol = enrolled();
  }

  // One start of an installation signed in as `citizen`, with the Academy tab open; it ends
  // with the object.
  class Running {
   public:
    Running(AcademyNodeTest& test, Installation& home, const Citizen& citizen)
        : _start(test, home) {
      test.signIn(citizen);
      run(sdk::WalletEngine::initialise());
      tab = std::make_unique<AcademyScreen>(
          new AcademyLogic(citizen.id, AcademyServices::real(_start.runtime().services())));
      ui::setModalHost(tab.get());
      tab->resize(1040, 720);
      tab->show();
    }
    ~Running() {
      tab.reset();
      platform::Background::settle(std::chrono::seconds(5));
    }

    AcademyLogic* logic() const { return tab->logic(); }
    template <class T>
    T* child(const QString& name) const {
      return tab->findChild<T*>(name);
    }
    void click(const QString& name) const {
      auto* button = child<QPushButton>(name);
      ASSERT_NE(button, nullptr) << name.toStdString();
      QTest::mouseClick(button, Qt::LeftButton);
    }
    // The articles of the last list, once one has come in.
    bool listed(std::size_t count) const {
      return pumpUntil([&] {
        return !logic()->articlesLoading() && logic()->articles().size() == count;
      }, 20s);
    }
    QString notice() const {
      auto* shown = ui::Notice::current(tab.get());
      return shown ? shown->text() : QString();
    }

   private:
    InstallationStart _start;

   public:
    std::unique_ptr<AcademyScreen> tab;
  };

  static Json economy() {
    const auto answer = json::parse(mox::test::httpRequest(ports->httpPort, "GET", "/economy/snapshot").body);
    return answer.value_or(Json());
  }
  static std::int64_t pool(const Json& snapshot, const std::string& id) {
    for (const auto& p : snapshot["pools"]) {
      if (p["pool_id"] == id) return json::getInt(p, "remaining_seeds");
    }
    return -1;
  }
  static qint64 balance(const Citizen& c) { return run(WalletRequests::queryBalance(c.id)).value_or(-1); }

  // Types into the open form and presses its button; the form's error afterwards ("" once the
  // form has closed on success).
  static QString publishWith(const Running& app, const QString& title, const QString& body) {
    QPointer<PublishArticleForm> form = app.tab->findChild<PublishArticleForm*>();
    if (!form) return QStringLiteral("(no form)");
    form->titleField()->setText(title);
    form->bodyField()->setPlainText(body);
    QTest::mouseClick(form->publishButton(), Qt::LeftButton);
    pumpUntil([&] { return !form || !form->logic()->publishing(); }, 20s);
    return form ? form->shownError() : QString();
  }

  Citizen alice, bob, carol;
};

TEST_F(AcademyNodeTest, AnArticleGoesFromOneInstallationToAnother) {
  Installation first, second, third;
  const QString body50(50, QLatin1Char('n'));
  const QString body =
      QStringLiteral("Our node sits in a cupboard under the stairs, on a small UPS.\n\n") + body50;
  {
    Running a(*this, first, alice);
    // One indicator until the status answers, then the sections.
    EXPECT_TRUE(a.child<QWidget>(QStringLiteral("academy_status_busy"))->isVisibleTo(a.tab.get()));
    ASSERT_TRUE(pumpUntil([&] { return !a.logic()->statusLoading(); }, 20s)) << output();
    EXPECT_TRUE(a.child<QWidget>(QStringLiteral("academy_sections"))->isVisibleTo(a.tab.get()));
    // The knowledge bank's 49 cards, the first eight without a diagram.
    const auto diagramOf = [&](int entry) -> QString {
      auto* card = a.child<QWidget>(QStringLiteral("academy_entry_%1").arg(entry));
      if (!card) return QStringLiteral("(no card)");
      for (auto* w : card->findChildren<QWidget*>()) {
        if (w->objectName().startsWith(QStringLiteral("visual_"))) return w->objectName();
      }
      return {};
    };
    for (int entry = 1; entry <= 8; ++entry) EXPECT_EQ(diagramOf(entry), QString()) << entry;
    EXPECT_EQ(diagramOf(9), QStringLiteral("visual_one_human"));
    EXPECT_EQ(diagramOf(34), QStringLiteral("visual_op_providers"));
    EXPECT_EQ(diagramOf(49), QString());
    EXPECT_EQ(a.child<QWidget>(QStringLiteral("academy_entry_50")), nullptr);
    ASSERT_TRUE(a.listed(0));
    EXPECT_EQ(a.child<QLabel>(QStringLiteral("academy_articles_empty_text"))->text(),
              QStringLiteral("Be the first citizen to publish an article."));

    a.click(QStringLiteral("academy_write_article"));
    ASSERT_TRUE(pumpUntil([&] { return a.tab->findChild<PublishArticleForm*>() != nullptr; }));
    auto* form = a.tab->findChild<PublishArticleForm*>();
    form->findChild<QComboBox*>(QStringLiteral("academy_publish_category"))
        ->setCurrentText(QStringLiteral("Tutorial"));
    EXPECT_EQ(publishWith(a, QStringLiteral("  "), body), QStringLiteral("Title is required"));
    EXPECT_EQ(publishWith(a, QStringLiteral("Winter"), body50.left(49)),
              QStringLiteral("Article body must be at least 50 characters"));
    // 50,000 characters that take two bytes each: more than the node's 50 KB.
    const QString tooLarge = publishWith(a, QStringLiteral("Winter"),
                                         QString(PublishArticleLogic::kBodyLimit, QChar(0xE9)));
    EXPECT_TRUE(tooLarge.startsWith(QStringLiteral("The article is longer than the network"))) <<
        tooLarge.toStdString();
    EXPECT_EQ(balance(alice), kReward);

    const Json before = economy();
    EXPECT_EQ(publishWith(a, QStringLiteral("Keeping a node up through the winter"), body),
              QString());
    ASSERT_TRUE(pumpUntil([&] { return a.tab->findChild<PublishArticleForm*>() == nullptr; }));
    EXPECT_EQ(a.notice(), QStringLiteral("Article published to the network"));
    ASSERT_TRUE(a.listed(1));
    EXPECT_EQ(a.logic()->articles()[0]["category"], "tutorial");
    // Five coins from Alice's wallet into the bonds pool; the supply is whole.
    EXPECT_EQ(balance(alice), kReward - 5 * kCoin);
    const Json after = economy();
    EXPECT_EQ(pool(after, "bonds_held") - pool(before, "bonds_held"), 5 * kCoin) << after;
    EXPECT_EQ(after["invariant"]["ok"], true) << after;
  }
  {
    Running b(*this, second, bob);
    ASSERT_TRUE(b.listed(1)) << output();
    const Json listed = b.logic()->articles()[0];
    EXPECT_EQ(listed["author_id"], alice.sid());
    for (const auto& [category, count] : {std::pair{"tutorial", 1u}, {"economy", 0u}, {"all", 1u}}) {
      b.click(QStringLiteral("academy_category_") + category);
      EXPECT_TRUE(b.listed(count)) << category;
    }

    b.tab->openArticle(listed);
    QLabel* read = nullptr;
    ASSERT_TRUE(pumpUntil([&] {
      return (read = b.child<QLabel>(QStringLiteral("academy_reader_body"))) != nullptr;
    }, 20s));
    EXPECT_EQ(read->text(), body);
    b.tab->findChild<ui::ModalLayer*>(QStringLiteral("academy_reader_sheet"))
        ->finish(ui::ModalLayer::kDismissed);

    b.click(QStringLiteral("academy_upvote_0"));
    ASSERT_TRUE(pumpUntil([&] {
      return json::getInt(b.logic()->articles()[0], "upvote_count") == 1;
    }, 20s));
    EXPECT_TRUE(b.logic()->upvoted(json::getString(listed, "article_id").c_str()));
    EXPECT_EQ(balance(bob), kReward - kCoin);
    EXPECT_EQ(economy()["invariant"]["ok"], true);
    // A second tap sends nothing: no refusal, no second bond.
    b.click(QStringLiteral("academy_upvote_0"));
    pump(500ms);
    EXPECT_TRUE(b.notice().isEmpty()) << b.notice().toStdString();
    EXPECT_EQ(balance(bob), kReward - kCoin);
  }
  {
    Running c(*this, third, carol);
    // Carol gives away all but a millionth of a coin, so she cannot cover an upvote's bond.
    const auto sent =
        run(WalletRequests::transferWithNonceHeal(carol.id, alice.id, kReward - kCoin));
    ASSERT_EQ(sent["success"], true) << sent;
    EXPECT_LT(balance(carol), kCoin);
    ASSERT_TRUE(c.listed(1));
    c.click(QStringLiteral("academy_upvote_0"));
    ASSERT_TRUE(pumpUntil([&] { return !c.notice().isEmpty(); }, 20s));
    EXPECT_EQ(c.notice(), QStringLiteral("Your balance does not cover the upvote bond."));
    EXPECT_FALSE(c.logic()->upvoted(json::getString(c.logic()->articles()[0], "article_id").c_str()));
    EXPECT_EQ(json::getInt(c.logic()->articles()[0], "upvote_count"), 1);
  }
}

}  // namespace
}  // namespace mox::requeststest

#endif
