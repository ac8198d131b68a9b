// The academy's logic with scripted node answers (the cases a real node cannot be made to give:
// no answer, a thrown error, a reply without a count): the certification status, the list
// request per filter, the optimistic upvote with its rollback and its record on the device,
// publishing with its checks, and the texts derived from article records.

#include <gtest/gtest.h>

#include <QDateTime>

#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

#include "academy/academy_logic.h"
#include "support/widget_test.h"

namespace mox::screens {
namespace {

using json::Json;
using testing::runTask;

const QString kOwn = QStringLiteral("MOX-7F310AB58C0E69D2");

// A node that answers from fields the test sets, and counts what it was asked. Answers are
// copied out: a coroutine's co_return may move from what it is given.
struct Script {
  std::optional<Json> status = Json{{"success", true}};
  bool statusThrows = false;
  std::vector<Json> articles;
  bool listThrows = false;
  std::optional<Json> upvote;
  bool upvoteThrows = false;
  std::optional<Json> publish;
  std::vector<std::optional<QString>> listed;  // the category of each list request
  int statusAsked = 0;
  int upvotesSent = 0;
  std::vector<Json> published;
  std::map<QString, QStringList> stored;
};

AcademyServices scripted(Script& s) {
  AcademyServices out;
  out.isConnected = [] { return true; };
  out.connect = []() -> QCoro::Task<void> { co_return; };
  out.pioneerStatus = [&s](QString) -> QCoro::Task<Json> {
    ++s.statusAsked;
    if (s.statusThrows) throw std::runtime_error("socket gone");
    co_return s.status.value_or(Json{{"success", false}, {"error", "No response from relay"}});
  };
  out.listArticles = [&s](std::optional<QString> category) -> QCoro::Task<std::vector<Json>> {
    s.listed.push_back(category);
    if (s.listThrows) throw std::runtime_error("articles is not a list");
    std::vector<Json> answer = s.articles;
    co_return answer;
  };
  out.getArticle = [](QString) -> QCoro::Task<std::optional<Json>> { co_return std::nullopt; };
  out.upvoteArticle = [&s](QString, QString) -> QCoro::Task<std::optional<Json>> {
    ++s.upvotesSent;
    if (s.upvoteThrows) throw std::runtime_error("broken");
    std::optional<Json> answer = s.upvote;
    co_return answer;
  };
  out.publishArticle = [&s](QString id, QString author, QString body, QString category,
                            QString title) -> QCoro::Task<std::optional<Json>> {
    s.published.push_back(Json{{"article_id", id.toStdString()},
                               {"author_id", author.toStdString()},
                               {"body", body.toStdString()},
                               {"category", category.toStdString()},
                               {"title", title.toStdString()}});
    std::optional<Json> answer = s.publish;
    co_return answer;
  };
  out.loadList = [&s](QString key) { return s.stored[key]; };
  out.saveList = [&s](QString key, QStringList values) { s.stored[key] = values; };
  out.prefetchPalmName = [](QString, std::function<void()> known) { known(); };
  out.cachedPalmName = [](QString id) {
    return id == QLatin1String("MOX-B41C07D2E99A3F10") ? QStringLiteral("AmberFalcon")
                                                       : QString();
  };
  out.nowMs = [] { return qint64{1'772'700'000'000}; };
  return out;
}

Json article(const char* id, int upvotes) {
  return Json{{"article_id", id}, {"title", "T"}, {"upvote_count", upvotes}};
}

class AcademyLogicTest : public testing::WidgetFixture {};

TEST_F(AcademyLogicTest, OnlyABooleanTrueCountsAsACertification) {
  const struct {
    const char* name;
    std::optional<Json> reply;
    bool engineer;
  } cases[] = {
      {"held", Json{{"success", true}, {"certifications", {{"relay_engineer", true}}}}, true},
      {"the node's name", Json{{"success", true}, {"certs", {{"relay_engineer", true}}}}, true},
      {"a text true", Json{{"success", true}, {"certifications", {{"relay_engineer", "true"}}}},
       false},
      {"the number 1", Json{{"success", true}, {"certifications", {{"relay_engineer", 1}}}}, false},
      {"no certifications", Json{{"success", true}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.status = c.reply;
    AcademyLogic logic(kOwn, scripted(s));
    runTask(logic.loadStatus());
    EXPECT_FALSE(logic.statusLoading());
    EXPECT_EQ(logic.certified(QStringLiteral("relay_engineer")), c.engineer);
    EXPECT_EQ(logic.anyCertification(), c.engineer);
  }

  // A refusal, no answer or a thrown error ends the wait and keeps what was held.
  Script s;
  s.status = Json{{"success", true}, {"certifications", {{"enrollment_agent", true}}}};
  AcademyLogic logic(kOwn, scripted(s));
  runTask(logic.loadStatus());
  for (auto failure : {std::optional<Json>(Json{{"success", false}, {"error", "DB"}}),
                       std::optional<Json>()}) {
    s.status = failure;
    runTask(logic.loadStatus());
    EXPECT_TRUE(logic.certified(QStringLiteral("enrollment_agent")));
  }
  s.statusThrows = true;
  runTask(logic.loadStatus());
  EXPECT_TRUE(logic.certified(QStringLiteral("enrollment_agent")));
  EXPECT_FALSE(logic.statusLoading());
}

TEST_F(AcademyLogicTest, WithoutACitizenNothingIsAsked) {
  Script s;
  AcademyLogic logic(QString(), scripted(s));
  runTask(logic.loadStatus());
  EXPECT_FALSE(logic.statusLoading());
  EXPECT_EQ(s.statusAsked, 0);
  runTask(logic.upvote(QStringLiteral("ART-1")));
  EXPECT_EQ(s.upvotesSent, 0);
}

TEST_F(AcademyLogicTest, TheFilterDecidesTheCategoryAskedFor) {
  Script s;
  s.articles = {article("ART-1", 2)};
  AcademyLogic logic(kOwn, scripted(s));
  runTask(logic.loadArticles());
  logic.chooseCategory(QStringLiteral("economy"));
  ASSERT_TRUE(testing::waitUntil([&] { return s.listed.size() == 2 && !logic.articlesLoading(); }));
  EXPECT_EQ(s.listed[0], std::nullopt);
  EXPECT_EQ(s.listed[1], QStringLiteral("economy"));
  EXPECT_EQ(logic.category(), QStringLiteral("economy"));

  // A failed silent refresh keeps the list on screen; a failed load of an empty list says so.
  s.listThrows = true;
  runTask(logic.loadArticles(true));
  EXPECT_EQ(logic.articles().size(), 1u);
  EXPECT_FALSE(logic.articlesError().isEmpty());
  Script empty;
  empty.listThrows = true;
  AcademyLogic other(kOwn, scripted(empty));
  runTask(other.loadArticles());
  EXPECT_TRUE(other.articles().empty());
  EXPECT_EQ(other.articlesError(), QStringLiteral("articles is not a list"));
  EXPECT_FALSE(other.articlesLoading());
}

TEST_F(AcademyLogicTest, AnUpvoteIsShownAtOnceAndWithdrawnWhenRefused) {
  Script s;
  s.articles = {article("ART-1", 4), article("ART-2", 7)};
  AcademyLogic logic(kOwn, scripted(s));
  std::vector<QString> notices;
  QObject::connect(&logic, &AcademyLogic::notice,
                   [&](const QString& text, bool) { notices.push_back(text); });
  runTask(logic.loadArticles());
  const QString key = AcademyLogic::upvotesKey(kOwn);

  // Counted by the node, else one more than shown.
  s.upvote = Json{{"success", true}, {"upvote_count", 9}};
  runTask(logic.upvote(QStringLiteral("ART-1")));
  EXPECT_EQ(logic.articles()[0]["upvote_count"], 9);
  s.upvote = Json{{"success", true}};
  runTask(logic.upvote(QStringLiteral("ART-2")));
  EXPECT_EQ(logic.articles()[1]["upvote_count"], 8);
  EXPECT_EQ(s.stored[key], (QStringList{QStringLiteral("ART-1"), QStringLiteral("ART-2")}));

  // A second tap sends nothing.
  runTask(logic.upvote(QStringLiteral("ART-1")));
  EXPECT_EQ(s.upvotesSent, 2);

  // Refused: withdrawn, and the node's reason said in plain words; no reply: a text of our own.
  s.upvote = Json{{"success", false}, {"error", "INSUFFICIENT_BALANCE"}};
  runTask(logic.upvote(QStringLiteral("ART-3")));
  EXPECT_FALSE(logic.upvoted(QStringLiteral("ART-3")));
  s.upvote = std::nullopt;
  runTask(logic.upvote(QStringLiteral("ART-3")));
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], QStringLiteral("Your balance does not cover the upvote bond."));
  EXPECT_EQ(notices[1], QStringLiteral("Could not upvote"));
  // An error withdraws it without a word.
  s.upvoteThrows = true;
  runTask(logic.upvote(QStringLiteral("ART-4")));
  EXPECT_FALSE(logic.upvoted(QStringLiteral("ART-4")));
  EXPECT_EQ(notices.size(), 2u);
  EXPECT_EQ(s.stored[key].size(), 2);

  // The record survives: a new screen of the same citizen reads it back.
  AcademyLogic again(kOwn, scripted(s));
  again.loadMyUpvotes();
  EXPECT_TRUE(again.upvoted(QStringLiteral("ART-1")));
  EXPECT_FALSE(again.upvoted(QStringLiteral("ART-3")));
}

TEST_F(AcademyLogicTest, PublishingChecksTheFormBeforeAskingTheNode) {
  Script s;
  const QString fifty(50, QLatin1Char('x'));
  const struct {
    const char* name;
    QString title;
    QString body;
    const char* error;
  } refused[] = {
      {"blank title, short body", QStringLiteral("   "), QStringLiteral("short"),
       "Title is required"},
      {"49 characters after trimming", QStringLiteral("Title"),
       QStringLiteral("  ") + fifty.left(49) + QStringLiteral("\n"),
       "Article body must be at least 50 characters"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    PublishArticleLogic form(kOwn, scripted(s));
    EXPECT_FALSE(runTask(form.publish(r.title, r.body)));
    EXPECT_EQ(form.error(), QString::fromUtf8(r.error));
  }
  EXPECT_TRUE(s.published.empty());

  // Fifty are taken; the id is made from the citizen and the time, the texts trimmed.
  s.publish = Json{{"success", true}};
  PublishArticleLogic form(kOwn, scripted(s));
  form.setCategory(QStringLiteral("justice"));
  int published = 0;
  QObject::connect(&form, &PublishArticleLogic::published, [&] { ++published; });
  EXPECT_TRUE(runTask(form.publish(QStringLiteral(" Title "), fifty + QStringLiteral("  "))));
  EXPECT_EQ(published, 1);
  ASSERT_EQ(s.published.size(), 1u);
  EXPECT_EQ(s.published[0]["article_id"], "ART-MOX7F310AB58C0E69D2-1772700000000");
  EXPECT_EQ(s.published[0]["title"], "Title");
  EXPECT_EQ(s.published[0]["body"], fifty.toStdString());
  EXPECT_EQ(s.published[0]["category"], "justice");

  // The node's refusal in plain words; no answer at all.
  s.publish = Json{{"success", false}, {"error", "ARTICLE_TOO_LARGE"}, {"max_kb", 50}};
  EXPECT_FALSE(runTask(form.publish(QStringLiteral("Title"), fifty)));
  EXPECT_TRUE(form.error().startsWith(QStringLiteral("The article is longer than the network")));
  EXPECT_FALSE(form.publishing());
  s.publish = std::nullopt;
  EXPECT_FALSE(runTask(form.publish(QStringLiteral("Title"), fifty)));
  EXPECT_EQ(form.error(), QStringLiteral("Publish failed"));
}

TEST_F(AcademyLogicTest, TextsDerivedFromRecords) {
  EXPECT_EQ(AcademyLogic::shortId(QStringLiteral("MOX-7F310AB58C0E69D2")),
            QStringLiteral("MOX-7F310A…69D2"));
  EXPECT_EQ(AcademyLogic::shortId(QStringLiteral("MOX-1234567890")),
            QStringLiteral("MOX-1234567890"));
  EXPECT_EQ(AcademyLogic::categoryLabel(QStringLiteral("general")), QStringLiteral("General"));
  EXPECT_EQ(AcademyLogic::categoryLabel(QStringLiteral("all")), QStringLiteral("All"));
  EXPECT_EQ(AcademyLogic::emptySentence(QStringLiteral("economy")),
            QStringLiteral("Be the first citizen to publish in the economy category."));
  EXPECT_EQ(AcademyLogic::emptySentence(QStringLiteral("all")),
            QStringLiteral("Be the first citizen to publish an article."));
  // A record without a date is dated at the epoch's start, in local time.
  const QDate start = QDateTime::fromMSecsSinceEpoch(0).toLocalTime().date();
  EXPECT_EQ(AcademyLogic::dateText(0),
            QStringLiteral("%1 %2 %3").arg(start.day()).arg(start.month() == 1 ? "Jan" : "Dec").arg(
                start.year()));
  const qint64 fifthMarch = QDateTime(QDate(2026, 3, 5), QTime(12, 0)).toMSecsSinceEpoch();
  EXPECT_EQ(AcademyLogic::dateText(fifthMarch), QStringLiteral("5 Mar 2026"));

  Script s;
  AcademyLogic logic(kOwn, scripted(s));
  EXPECT_EQ(logic.authorText(Json{{"author_id", "MOX-B41C07D2E99A3F10"}}),
            QStringLiteral("AmberFalcon"));
  EXPECT_EQ(logic.authorText(Json{{"author_id", "MOX-0D5E6F7A8B9C1D2E"}}),
            QStringLiteral("MOX-0D5E6F…1D2E"));
  EXPECT_EQ(AcademyLogic::plainError(Json{{"error", "SOMETHING_NEW"}}, QStringLiteral("x")),
            QStringLiteral("Something new"));
  // The bond is written as every other amount of coins is.
  EXPECT_EQ(AcademyLogic::plainError(
                Json{{"error", "INSUFFICIENT_BALANCE_FOR_BOND"}, {"bond_seeds", 5'000'000}}, {}),
            QStringLiteral("Your balance does not cover the 5.00 MOX bond for publishing."));
}

}  // namespace
}  // namespace mox::screens
