// The places where citizens talk, with made-up data: the hub with a conversation open beside its
// list on a wide window, a conversation (a thread, empty, a draft of several lines, a blocked
// contact), a group channel (messages, loading, empty, unreadable) and
// a forum thread (replies, none yet, loading, a refused reply).

#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <stdexcept>

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include "common/crypto/crypto.h"
#include "messaging/contacts_db.h"
#include "messaging/conversation_screen.h"
#include "messaging/forum_thread_logic.h"
#include "messaging/forum_thread_page.h"
#include "messaging/group_channel_screen.h"
#include "messaging/messages_screen.h"
#include "platform/clock.h"
#include "shots.h"
#include "ui_kit/desktop_frame.h"

namespace mox::shots {
namespace {

using json::Json;
using screens::ConversationNet;
using screens::HubNet;
using sdk::ContactsDb;
using sdk::LocalMessage;


// ---- conversation

enum class Talk { thread, empty, blocked };

// Rebuilds the contacts database from nothing before a drawing, so that what one shot stored does
// not show in the next. The states share the contact and differ in what follows: empty stops
// before the messages, blocked keeps them.
void seedConversation(Talk talk) {
  // The file is closed before it is removed: on some platforms an open file cannot be deleted, and
  // an open connection could go on using the old data.
  wait(ContactsDb::closeDb());
  QFile::remove(ContactsDb::path());
  wait(ContactsDb::recordInteraction(QStringLiteral("Amber Falcon"), kAmber));
  if (talk == Talk::blocked) wait(ContactsDb::blockContact(kAmber));
  // Comes after the contact is recorded, so the empty conversation still has a known person and
  // name.
  if (talk == Talk::empty) return;
  const qint64 now = platform::Clock::nowMs();
  const QString conversation = sdk::ConversationUtils::conversationId(kOwn, kAmber);
  struct Line {
    bool own;
    qint64 ago;
    const char* text;
    const char* status;
  };
  // Oldest first, with ago in milliseconds before now: 2 * 3'600'000 + 40 * 60'000 is 9'600'000,
  // so that message was sent 2 hours 40 minutes ago. The last entry has to stay the newest, since
  // the conversation's own record below is taken from it.
  const Line lines[] = {
      {false, 3 * 3'600'000, "Morning! Are the seed trays still free this week?", "delivered"},
      {true, 2 * 3'600'000 + 40 * 60'000, "They are. Take as many as you need.", "read"},
      {false, 2 * 3'600'000, "Lovely. I will bring the tomato seedlings for the library, and "
                             "the beans we talked about at the assembly.",
       "delivered"},
      {true, 40 * 60'000, "Perfect. Noon at the tool shed?", "read"},
      {false, 30 * 60'000, "Noon works. See you there 🌱", "delivered"},
      {true, 5 * 60'000, "Sending the 12 MOX for the compost now", "delivered"},
  };
  int i = 0;
  for (const auto& line : lines) {
    LocalMessage m;
    // Raised before use, so the ids run from shot-1 to shot-6 and no two messages share one.
    m.id = QStringLiteral("shot-%1").arg(++i);
    m.conversationId = conversation;
    m.fromQuendalId = line.own ? kOwn : kAmber;
    m.toQuendalId = line.own ? kAmber : kOwn;
    m.contentType = QStringLiteral("text");
    m.decryptedContent = QString::fromUtf8(line.text);
    m.status = QString::fromUtf8(line.status);
    m.sentAt = now - line.ago;
    wait(ContactsDb::saveMessage(m));
  }
  // Repeats the last line's age and text by hand, 5 minutes and lines[5]. A message added to the
  // table has to be followed here, or the conversation's record no longer matches its newest
  // message.
  wait(ContactsDb::upsertConversation(conversation, now - 5 * 60'000, kAmber,
                                      QString::fromUtf8(lines[5].text)));
}

ConversationNet conversationNet() {
  ConversationNet n;
  n.isConnected = [] { return true; };
  n.connect = []() -> QCoro::Task<bool> { co_return true; };
  n.disconnect = []() -> QCoro::Task<void> { co_return; };
  n.sendMessage = [](Json, std::chrono::milliseconds) -> QCoro::Task<std::optional<Json>> {
    co_return co_await never<std::optional<Json>>();
  };
  n.sendReadReceipt = [](QString, QString, qint64) { return true; };
  n.lookupMessagingKey = [](QString) -> QCoro::Task<std::optional<QString>> {
    // A freshly generated key of the right form. The private half is dropped, as nothing here has
    // to decrypt a message.
    co_return QString::fromStdString(crypto::toHex(crypto::x25519Generate().publicKey));
  };
  n.react = [](QString, QString, QString, QString) -> QCoro::Task<bool> { co_return true; };
  n.unreact = [](QString, QString, QString) -> QCoro::Task<bool> { co_return true; };
  n.prefetchPalmName = [](QString, std::function<void()>) {};
  n.cachedPalmName = [](QString) { return QStringLiteral("Amber Falcon"); };
  n.pickMedia = [](screens::MediaSource) -> QCoro::Task<std::optional<sdk::MediaResult>> {
    co_return std::nullopt;
  };
  n.externalActivityOpen = [](bool) {};
  return n;
}

// Seeds inside the returned function, when the shot is drawn and before its screen is created. The
// shots share one database, so seeding while the list is built would leave the last state in place
// for them all.
std::function<QWidget*(QSize)> conversation(Talk talk) {
  return [talk](QSize size) {
    seedConversation(talk);
    return besideNavigation(size, new screens::MoxLinkScreen(kOwn, kAmber, conversationNet()),
                            screens::ShellTab::messages);
  };
}

// ---- group channel and forum thread

enum class Answer { full, none, never, unreadable };

// The answer chosen steers only groupHistory and forumReplies; the other calls behave the same
// whichever one is asked for.
HubNet hubNet(Answer answer) {
  const qint64 now = platform::Clock::nowMs();
  HubNet n;
  n.prefetchPalmName = [](QString, std::function<void()>) {};
  n.cachedPalmName = [](QString id) {
    // Only Amber has a name here. The empty string stands for no known one, which leaves the other
    // citizens to the nickname, the same for any id.
    return id == kAmber ? QStringLiteral("Amber Falcon") : QString();
  };
  n.nickname = [](QString) { return QStringLiteral("Quiet-Harbor"); };
  n.groupHistory = [answer, now](QString) -> QCoro::Task<std::optional<std::vector<Json>>> {
    if (answer == Answer::never) co_return co_await never<std::optional<std::vector<Json>>>();
    // A missing answer reads as an empty channel; an answer the app cannot read is the failure.
    if (answer == Answer::unreadable) throw std::runtime_error("messages is not a list");
    // An empty list, not a missing answer: the channel was read and holds nothing.
    if (answer == Answer::none) co_return std::vector<Json>{};
    // The node lists the newest first.
    std::vector<Json> history{
        {{"msg_id", "GM-1"}, {"sender_id", kAmber.toStdString()},
         {"content", "Tomatoes and beans on Saturday — who brings the trays?"},
         {"ts", now - 50 * 60'000}},
        {{"msg_id", "GM-2"}, {"sender_id", kOwn.toStdString()},
         {"content", "I will. Twelve trays, the big ones."}, {"ts", now - 45 * 60'000}},
        {{"msg_id", "GM-3"}, {"sender_id", kReed.toStdString()},
         {"content", "The seed bank opens at 9. Bring labels for anything you swap, please: "
                     "last time half the packets had no names."},
         {"ts", now - 20 * 60'000}},
        {{"msg_id", "GM-4"}, {"sender_id", kSol.toStdString()}, {"content", "👍"},
         {"ts", now - 3 * 60'000}}};
    // Written oldest first above and turned round here, so GM-4, 3 minutes old, comes out first
    // and GM-1, 50 minutes old, comes out last.
    std::reverse(history.begin(), history.end());
    co_return history;
  };
  n.sendGroupMessage = [](QString, QString, QString) -> QCoro::Task<std::optional<Json>> {
    co_return co_await never<std::optional<Json>>();
  };
  n.leaveGroup = [](QString) -> QCoro::Task<void> { co_return; };
  n.forumReplies = [answer, now](QString) -> QCoro::Task<std::optional<std::vector<Json>>> {
    if (answer == Answer::never) co_return co_await never<std::optional<std::vector<Json>>>();
    if (answer == Answer::none || answer == Answer::unreadable) co_return std::vector<Json>{};
    // Listed oldest first and, unlike the group's history, not turned round: R-1 is 20 minutes
    // old, R-2 is 8.
    co_return std::vector<Json>{
        {{"reply_id", "R-1"}, {"author_id", kReed.toStdString()},
         {"content", "Yes — the valley library already lends to the coast. It works well."},
         {"created_at", now - 20 * 60'000}},
        {{"reply_id", "R-2"}, {"author_id", kSol.toStdString()},
         {"content", "Count me in for the volunteers. I can take Saturday mornings."},
         {"created_at", now - 8 * 60'000}}};
  };
  // Refuses any reply at once, which the reply-refused shot needs; the other forum shots send
  // none.
  n.replyToPost = [](QString, QString, QString) -> QCoro::Task<std::optional<Json>> {
    co_return Json{{"success", false}, {"error", "ENCLAVE_NOT_ACTIVE"}};
  };
  return n;
}

std::function<QWidget*(QSize)> channel(Answer answer) {
  return [answer](QSize size) {
    // hubNet() runs anew for each drawing, so the messages' ages count from that moment and not
    // from when the list of shots was built.
    return besideNavigation(size, new screens::GroupChannelScreen(
                                      kOwn, QStringLiteral("GRP-1"),
                                      QStringLiteral("Seed Swap Circle"), 5, hubNet(answer)),
                            screens::ShellTab::messages);
  };
}

std::function<QWidget*(QSize)> forumThread(Answer answer) {
  return [answer](QSize size) {
    const qint64 now = platform::Clock::nowMs();
    // Posted 25 minutes ago, before the first reply at 20, and the count agrees with the two
    // replies of the full answer.
    const Json post{{"post_id", "POST-1"},
                    {"title", "Should the seed library lend across regions? A proposal for the "
                              "next assembly and a call for volunteers"},
                    {"content", "The valley and the coast both keep seed libraries. Lending "
                                "across them would widen what each can grow.\n\nI propose we "
                                "try it for one season and report at the next assembly."},
                    {"author_id", kAmber.toStdString()},
                    {"created_at", now - 25 * 60'000},
                    {"reply_count", 2}};
    auto* logic = new screens::ForumThreadLogic(kOwn, post, QStringLiteral("Amber Falcon"),
                                                [] {}, hubNet(answer));
    auto* page = new screens::ForumThreadPage(logic);
    // The page takes the logic in its constructor, so the parent can only be set afterwards. From
    // then on, deleting the page deletes the logic too.
    logic->setParent(page);
    return besideNavigation(size, page, screens::ShellTab::messages);
  };
}

// The hub on the whole window with a conversation open beside its list, as in the main shell.
std::function<QWidget*(QSize)> hubBeside() {
  return [](QSize size) {
    seedConversation(Talk::thread);
    screens::HubPages pages;
    // The hub gets its conversation page from this function, given the id of the other citizen. It
    // uses the same made-up services as the conversation shots, over the messages seeded above.
    pages.conversation = [](const QString& peer) {
      return new screens::MoxLinkScreen(kOwn, peer, conversationNet());
    };
    auto* hub = new screens::MessagesScreen(kOwn, hubNet(Answer::full), pages);
    return besideNavigation(size, hub, screens::ShellTab::messages);
  };
}

}  // namespace

void addThreadShots(std::vector<Shot>& shots) {
  shots.push_back({QStringLiteral("messages"), QStringLiteral("beside-list"), hubBeside(),
                   [](QWidget* w) {
                     // The first wait lets the hub load and lay out before a thread is opened in
                     // it; the second gives the new conversation time to load before the picture.
                     settleFor(200);
                     w->findChild<screens::MessagesScreen*>()->openThread(kAmber);
                     settleFor(300);
                   }});
  const QString conv = QStringLiteral("conversation");
  shots.push_back({conv, QStringLiteral("thread"), conversation(Talk::thread),
                   [](QWidget*) { settleFor(300); }});
  shots.push_back({conv, QStringLiteral("empty"), conversation(Talk::empty),
                   [](QWidget*) { settleFor(300); }});
  shots.push_back({conv, QStringLiteral("draft"), conversation(Talk::thread), [](QWidget* w) {
                     settleFor(300);
                     auto* input = w->findChild<QPlainTextEdit*>(QStringLiteral("composeInput"));
                     input->setFocus();
                     // Four lines, a heading and three items, so the field has to show more than a
                     // single line.
                     input->setPlainText(QStringLiteral(
                         "Three things for Saturday:\n- the trays\n- the labels\n- the compost"));
                     settleFor(100);
                   }});
  shots.push_back({conv, QStringLiteral("blocked"), conversation(Talk::blocked),
                   [](QWidget*) { settleFor(300); }});

  const QString group = QStringLiteral("group_channel");
  shots.push_back({group, QStringLiteral("messages"), channel(Answer::full),
                   [](QWidget*) { settleFor(300); }});
  // The answer never comes, so the wait is only for the page to draw; its length does not decide
  // the state.
  shots.push_back({group, QStringLiteral("loading"), channel(Answer::never),
                   [](QWidget*) { settleFor(200); }});
  shots.push_back({group, QStringLiteral("empty"), channel(Answer::none),
                   [](QWidget*) { settleFor(200); }});
  shots.push_back({group, QStringLiteral("error"), channel(Answer::unreadable),
                   [](QWidget*) { settleFor(200); }});

  const QString forum = QStringLiteral("forum_thread");
  shots.push_back({forum, QStringLiteral("replies"), forumThread(Answer::full),
                   [](QWidget*) { settleFor(300); }});
  shots.push_back({forum, QStringLiteral("no-replies"), forumThread(Answer::none),
                   [](QWidget*) { settleFor(200); }});
  shots.push_back({forum, QStringLiteral("loading"), forumThread(Answer::never),
                   [](QWidget*) { settleFor(200); }});
  shots.push_back({forum, QStringLiteral("reply-refused"), forumThread(Answer::full),
                   [](QWidget* w) {
                     settleFor(300);
                     auto* input = w->findChild<QLineEdit*>(QStringLiteral("replyInput"));
                     input->setFocus();
                     input->setText(QStringLiteral("Count me in"));
                     // Clicked only after the text is in the field, so there is a reply to send.
                     // The refusal comes back at once, and the wait that follows lets the page
                     // show it.
                     w->findChild<QPushButton*>(QStringLiteral("replySend"))->click();
                     settleFor(300);
                   }});
}

}  // namespace mox::shots
