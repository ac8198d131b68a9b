// The conversation drawn offscreen: its states, a bubble of every kind, text bubbles that follow
// a window made narrower, the compose bar and its modes, the menu's actions, the audio player and
// the full-screen viewers; each state is also rendered to a PNG under /tmp for people to look at.

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTest>

#include "common/crypto/crypto.h"
#include "messaging/audio_player.h"
#include "messaging/contacts_db.h"
#include "messaging/conversation_screen.h"
#include "screens/messaging/scripted_net.h"
#include "messaging/media_viewers.h"
#include "messaging/message_bubble.h"
#include "messaging/message_key_manager.h"
#include "messaging/message_view.h"
#include "platform/background.h"
#include "platform/clock.h"
#include "platform/preferences.h"
#include "support/oversized_picture.h"
#include "support/widget_test.h"
#include "ui_kit/banner.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {
namespace {

using json::Json;
using mox::testing::runTask;
using mox::testing::waitUntil;
using sdk::ContactsDb;
using sdk::LocalMessage;
using namespace mox::screens::testing;

// Drives the conversation screen and its media widgets offscreen, with a scripted node for the
// network and fakes for the audio and video players; the contacts database and the message keys
// are the app's own. Messages are stored first with storeThread(), then open() builds the screen,
// which loads them from the database. Tests act on widgets found by object name or on the screen's
// own methods, and wait for results because much of the work ends on the event loop. Rendered
// pictures carry the widget's size in their names, so one state drawn at two sizes gives two
// files.
void shoot(QWidget* widget, const QString& name) {
  QCoreApplication::processEvents();
  widget->grab().save(QStringLiteral("/tmp/chat_%1_%2x%3.png")
                          .arg(name)
                          .arg(widget->width())
                          .arg(widget->height()));
}

// Writes down what the widget asks for as text, so seek(7000) becomes "seek 7000" and the order
// and arguments compare as one list. It sends no signals by itself: the test emits them to play
// the part of the real player.
struct FakeAudio : AudioPlayback {
  QStringList calls;
  void play(const QString& path) override { calls << QStringLiteral("play ") + path; }
  void pause() override { calls << QStringLiteral("pause"); }
  void seek(qint64 ms) override { calls << QStringLiteral("seek %1").arg(ms); }
};

// Answers play and pause at once with playingChanged, unlike FakeAudio. The flag is set before the
// signal goes out, so a slot that asks playing() sees the new state. The outcome of loading, ready
// or failed, is left for the test to emit.
struct FakeVideo : VideoPlayback {
  QWidget* face = new QWidget;
  bool isPlaying = false;
  QString opened;
  QWidget* surface() override { return face; }
  void open(const QString& path) override { opened = path; }
  void play() override {
    isPlaying = true;
    Q_EMIT playingChanged(true);
  }
  void pause() override {
    isPlaying = false;
    Q_EMIT playingChanged(false);
  }
  bool playing() const override { return isPlaying; }
};

// Returns the path it was given, so a message can be handed its picture in a single expression.
QString writePng(const QString& path, QColor color) {
  QImage image(320, 240, QImage::Format_RGB32);
  image.fill(color);
  image.save(path);
  return path;
}

class ConversationScreenTest : public mox::testing::WidgetFixture {
 protected:
  // Stores the same id that open() and message() use for our side, so the preferences and the
  // stored messages agree on which messages are own.
  void SetUp() override {
    WidgetFixture::SetUp();
    platform::Preferences::setString(QStringLiteral("quendal_id"), kOwn);
    runTask(sdk::MessageKeyManager::initialise());
  }
  // The screen goes first so that it starts no more work, then background tasks get up to five
  // seconds to finish, because they may still be using the database that is closed next.
  void TearDown() override {
    screen.reset();
    platform::Background::settle(std::chrono::seconds(5));
    runTask(ContactsDb::closeDb());
    WidgetFixture::TearDown();
  }

  // Returns once the thread has loaded, so a caller can count bubbles straight away. Messages
  // meant to be there at the start must be stored before the call.
  MoxLinkScreen& open(QSize size = {1040, 720}) {
    // A real public key, since sending seals for it. The secret half is dropped because nothing in
    // these tests opens a message as the peer.
    node.peerKey = QString::fromStdString(crypto::toHex(crypto::x25519Generate().publicKey));
    screen = std::make_unique<MoxLinkScreen>(kOwn, kPeer, node.net());
    ui::setModalHost(screen.get());
    screen->resize(size);
    screen->show();
    // EXPECT and not ASSERT, because ASSERT returns from the function without a value and this one
    // has to return a reference.
    EXPECT_TRUE(waitUntil([&] { return !screen->logic()->loading(); }));
    return *screen;
  }

  // The age counts back from now, so a larger number is an older message: 3 * 3'600'000 is three
  // hours ago. Content is left empty, and the status is only a default that storeThread() changes
  // where it needs another.
  LocalMessage message(const QString& id, bool own, const QString& type, qint64 ageMs) {
    LocalMessage m;
    m.id = id;
    m.conversationId = sdk::ConversationUtils::conversationId(kOwn, kPeer);
    m.fromQuendalId = own ? kOwn : kPeer;
    m.toQuendalId = own ? kPeer : kOwn;
    m.contentType = type;
    m.status = own ? QStringLiteral("read") : QStringLiteral("delivered");
    m.sentAt = platform::Clock::nowMs() - ageMs;
    return m;
  }

  // A thread with a bubble of every kind.
  void storeThread() {
    QDir().mkpath(dir.path());
    // Ages fall from three hours to five seconds, so the order in which the messages are built, t1
    // to t4, is also their order in time.
    auto hello = message(QStringLiteral("t1"), false, QStringLiteral("text"), 3 * 3'600'000);
    hello.decryptedContent = QStringLiteral("Morning! Are the seed trays still free this week?");
    // One emoji chosen by two people, one of them us, gives the chip both its count of 2 and its
    // own mark.
    hello.reactions = {{chat::kReactionEmoji[0], {kOwn, kPeer}}};
    auto answer = message(QStringLiteral("t2"), true, QStringLiteral("text"), 2 * 3'600'000);
    answer.decryptedContent = QStringLiteral("They are. Take as many as you need.");
    // Only the sealed form is set, which is how a message that could not be opened is stored; its
    // bubble shows the locked text.
    auto locked = message(QStringLiteral("t3"), false, QStringLiteral("text"), 3'500'000);
    locked.encryptedContent = QStringLiteral(R"({"v":2,"nonce":"00","ct":"00"})");
    auto picture = message(QStringLiteral("p1"), true, QStringLiteral("image"), 3'000'000);
    picture.decryptedContent = writePng(dir.filePath(QStringLiteral("p1.png")), QColor(60, 140, 90));
    picture.status = QStringLiteral("delivered");
    // A picture without decryptedContent has no file to draw, so its bubble has to show the error
    // in place of a tile.
    auto gone = message(QStringLiteral("p2"), false, QStringLiteral("image"), 2'400'000);
    gone.encryptedContent = QStringLiteral(R"({"from":"x","contentType":"image"})");
    // The path points into the temporary folder, but no file is written there, which leads the
    // bubble to say that the audio is unavailable.
    auto voice = message(QStringLiteral("v1"), false, QStringLiteral("voice"), 600'000);
    voice.decryptedContent = dir.filePath(QStringLiteral("missing.aac"));
    auto film = message(QStringLiteral("f1"), true, QStringLiteral("video"), 300'000);
    film.decryptedContent = dir.filePath(QStringLiteral("film.mp4"));
    film.status = QStringLiteral("queued");
    auto doc = message(QStringLiteral("d1"), false, QStringLiteral("file"), 120'000);
    doc.decryptedContent = QStringLiteral("/home/b/Allotment plan with the long name for spring.pdf");
    auto last = message(QStringLiteral("t4"), true, QStringLiteral("text"), 5'000);
    last.decryptedContent = QStringLiteral("Sending the plan now");
    // With this one the own messages cover four statuses: t2 read, p1 delivered, f1 queued and t4
    // failed.
    last.status = QStringLiteral("failed");
    for (const auto& m : {hello, answer, locked, picture, gone, voice, film, doc, last}) {
      runTask(ContactsDb::saveMessage(m));
    }
  }

  // Gives null for an id that has no bubble. It searches the current screen, so open() must have
  // been called.
  MessageBubble* bubble(const QString& id) {
    for (auto* b : screen->bubbles()) {
      if (b->messageId() == id) return b;
    }
    return nullptr;
  }

  QTemporaryDir dir;
  ScriptedNode node;
  // Declared after the node whose net() it is given, so it would be destroyed before it in any
  // case; TearDown() resets it earlier still, before the database closes.
  std::unique_ptr<MoxLinkScreen> screen;
};

TEST_F(ConversationScreenTest, AnEmptyConversationSaysHello) {
  auto& s = open();
  auto* hello = s.findChild<QLabel*>(QStringLiteral("threadEmpty"));
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->isVisible());
  EXPECT_EQ(hello->text(), QStringLiteral("Say hello to ") + s.logic()->displayName());
  // The header keeps the start of the id, "MOX-" and eight characters, then an ellipsis and the
  // last six. The ellipsis is not ASCII, hence fromUtf8.
  EXPECT_EQ(s.findChild<QLabel*>(QStringLiteral("moxLinkPeerId"))->text(),
            QString::fromUtf8("MOX-BBBBBBBB…BBBBBB"));
  shoot(&s, QStringLiteral("empty"));
}

// The thread is stored once and outlives the screens: each round opens a new one on the same rows,
// first wide and then narrow.
TEST_F(ConversationScreenTest, EveryKindOfMessageHasItsBubble) {
  storeThread();
  for (const QSize size : {QSize(1040, 720), QSize(400, 640)}) {
    auto& s = open(size);
    ASSERT_EQ(s.bubbles().size(), 9u);
    // Ticks only under own messages.
    EXPECT_TRUE(bubble(QStringLiteral("t2"))->findChild<QLabel*>(QStringLiteral("bubbleTick")));
    EXPECT_FALSE(bubble(QStringLiteral("t1"))->findChild<QLabel*>(QStringLiteral("bubbleTick")));
    // The reaction chosen by two shows its count; ours is highlighted.
    auto* chip = bubble(QStringLiteral("t1"))->findChild<QPushButton*>(QStringLiteral("reactionChip"));
    ASSERT_TRUE(chip);
    EXPECT_EQ(chip->text(), chat::kReactionEmoji[0] + QStringLiteral(" 2"));
    EXPECT_TRUE(chip->property("own").toBool());
    EXPECT_EQ(bubble(QStringLiteral("t3"))->findChild<QLabel*>(QStringLiteral("bubbleText"))->text(),
              chat::kLockedText);
    EXPECT_TRUE(bubble(QStringLiteral("p1"))->findChild<MediaTile*>(QStringLiteral("bubbleImage")));
    EXPECT_TRUE(bubble(QStringLiteral("p2"))->findChild<QWidget*>(QStringLiteral("mediaError")));
    EXPECT_TRUE(bubble(QStringLiteral("v1"))->findChild<QLabel*>(QStringLiteral("audioUnavailable")));
    // The label may show a shortened name in the narrow window, so the full text is compared. The
    // folder part of the stored path must not be in it.
    EXPECT_EQ(bubble(QStringLiteral("d1"))->findChild<ui::ElidedLabel*>(QStringLiteral("bubbleFileName"))
                  ->fullText(),
              "Allotment plan with the long name for spring.pdf");
    shoot(&s, QStringLiteral("thread"));

    // A tap on the picture opens it full size; back closes it.
    bubble(QStringLiteral("p1"))->findChild<MediaTile*>(QStringLiteral("bubbleImage"))->click();
    auto* viewer = s.findChild<FullImageViewer*>();
    ASSERT_TRUE(viewer);
    EXPECT_TRUE(viewer->loaded());
    shoot(&s, QStringLiteral("picture"));
    viewer->findChild<QPushButton*>(QStringLiteral("back"))->click();
    // The viewer may outlive the click for a moment, so the test waits until it is gone before
    // opening the next layer.
    EXPECT_TRUE(waitUntil([&] { return !s.findChild<FullImageViewer*>(); }));

    // The reaction picker: six emoji, ours highlighted.
    s.showReactionPicker(QStringLiteral("t1"));
    const auto options = s.window()->findChildren<QPushButton*>(QStringLiteral("reactionOption"));
    ASSERT_EQ(options.size(), 6);
    EXPECT_TRUE(options[0]->property("own").toBool());
    EXPECT_FALSE(options[1]->property("own").toBool());
    QTest::qWait(400);  // the sheet slides in
    shoot(&s, QStringLiteral("reactions"));
    // The key goes to the widget that has focus, as a real one would, and to the screen when
    // nothing has it.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &s, Qt::Key_Escape);
    // Without this the next open() would build the new screen while the old one was still alive,
    // because the assignment destroys the old one last.
    screen.reset();
  }
}

// A window made narrow after the thread was drawn wide: every text bubble wraps within it
// rather than keep the width it had and run past the right edge.
TEST_F(ConversationScreenTest, ANarrowedWindowKeepsEveryTextBubbleInside) {
  storeThread();
  auto& s = open({1040, 720});
  s.resize(324, 640);
  QTest::qWait(100);
  for (const char* id : {"t1", "t2", "t3", "t4"}) {
    auto* text = bubble(QString::fromUtf8(id))->findChild<QLabel*>(QStringLiteral("bubbleText"));
    ASSERT_TRUE(text) << id;
    // The label's corner is mapped from its bubble to the screen. QRect::right() is x + width - 1,
    // so the last column inside a window 324 wide is 323, and the check is strictly less than.
    const QRect shown(text->mapTo(&s, QPoint(0, 0)), text->size());
    EXPECT_LT(shown.right(), 324) << id;
  }
}

// One draft goes through the whole test: it has to survive the recorder and the attachment sheet,
// and is then the message that is sent.
TEST_F(ConversationScreenTest, ComposeBarModesAndSending) {
  auto& s = open();
  QTest::keyClicks(s.input(), QStringLiteral("Draft to keep"));
  EXPECT_EQ(s.logic()->composeText(), "Draft to keep");
  // A long press on the microphone shows the recorder, which offers only "Close".
  auto* mic = s.findChild<QPushButton*>(QStringLiteral("composeMic"));
  // Press and release are sent apart, because the recorder opens from the time the button is held;
  // releasing at once would be an ordinary click.
  QTest::mousePress(mic, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return s.logic()->recording(); }, 2000));
  QTest::mouseRelease(mic, Qt::LeftButton);
  auto* recorder = s.findChild<VoiceRecorderWidget*>();
  ASSERT_TRUE(recorder && recorder->isVisible());
  EXPECT_TRUE(recorder->unsupported());
  EXPECT_EQ(recorder->findChildren<QPushButton*>().size(), 1);
  shoot(&s, QStringLiteral("recorder"));
  recorder->findChild<QPushButton*>(QStringLiteral("voiceRecorderClose"))->click();
  EXPECT_FALSE(s.logic()->recording());
  EXPECT_EQ(s.input()->toPlainText(), "Draft to keep");

  // The attachment sheet: four sources.
  s.showAttachmentOptions();
  for (const char* name : {"attachCamera", "attachGallery", "attachVideo", "attachFile"}) {
    EXPECT_TRUE(s.window()->findChild<QPushButton*>(QString::fromLatin1(name))) << name;
  }
  QTest::qWait(400);
  shoot(&s, QStringLiteral("attach"));
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &s, Qt::Key_Escape);

  // The answer is scripted before the click so that it is ready when the send asks for it. Its
  // status is the one the message is expected to take.
  node.replies = {Json{{"type", "MESSAGE_SEND_RESULT"}, {"success", true}, {"status", "delivered"}}};
  s.findChild<QPushButton*>(QStringLiteral("composeSend"))->click();
  ASSERT_TRUE(waitUntil([&] {
    return s.bubbles().size() == 1 && s.logic()->messages()[0].status == "delivered";
  }));
  EXPECT_TRUE(s.input()->toPlainText().isEmpty());
}

// As in desktop messengers: Enter sends, Shift+Enter breaks the line, and the box is one line
// tall again once the message is sent.
TEST_F(ConversationScreenTest, EnterSendsShiftEnterBreaksTheLine) {
  auto& s = open();
  auto* input = s.findChild<QPlainTextEdit*>(QStringLiteral("composeInput"));
  ASSERT_TRUE(input);
  input->setFocus();
  // Measured before typing and used as the baseline, so the test does not depend on the height of
  // a line in the current font.
  const int oneLine = input->height();
  QTest::keyClicks(input, QStringLiteral("Tomatoes"));
  QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(input, QStringLiteral("and beans"));
  // The Enter key of the number pad has a key code of its own, Key_Enter instead of Key_Return,
  // and must break the line with Shift just the same.
  QTest::keyClick(input, Qt::Key_Enter, Qt::ShiftModifier | Qt::KeypadModifier);
  QTest::keyClicks(input, QStringLiteral("on Saturday"));
  EXPECT_EQ(input->toPlainText(), "Tomatoes\nand beans\non Saturday");
  EXPECT_TRUE(s.bubbles().empty()) << "Shift+Enter sent the message";
  EXPECT_GT(input->height(), oneLine);

  node.replies = {Json{{"type", "MESSAGE_SEND_RESULT"}, {"success", true}, {"status", "delivered"}}};
  QTest::keyClick(input, Qt::Key_Return);
  ASSERT_TRUE(waitUntil([&] { return s.bubbles().size() == 1; }));
  EXPECT_EQ(s.logic()->messages()[0].decryptedContent, "Tomatoes\nand beans\non Saturday");
  EXPECT_TRUE(waitUntil([&] { return input->toPlainText().isEmpty(); }));
  EXPECT_EQ(input->height(), oneLine);
  // Enter on an empty box sends nothing.
  QTest::keyClick(input, Qt::Key_Return);
  // Nothing should happen here, so there is no change to wait for; a short fixed wait lets a
  // wrongly sent message appear.
  QTest::qWait(50);
  EXPECT_EQ(s.bubbles().size(), 1u);
}

// A reader at the newest message keeps seeing it while a long draft makes the compose box grow.
TEST_F(ConversationScreenTest, AGrowingDraftKeepsTheNewestMessageInView) {
  storeThread();
  auto& s = open({324, 640});
  auto* bar = s.findChild<QScrollArea*>(QStringLiteral("thread"))->verticalScrollBar();
  // A thread that fits has a maximum of 0, and then 0 == 0 would pass without proving anything.
  // Requiring a maximum above 0 makes sure there is something to scroll.
  ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));
  auto* input = s.findChild<QPlainTextEdit*>(QStringLiteral("composeInput"));
  input->setFocus();
  const int oneLine = input->height();
  QTest::keyClicks(input, QStringLiteral("Three things for Saturday:"));
  for (const char* line : {"the trays", "the labels", "the beans"}) {
    QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(input, QString::fromUtf8(line));
  }
  QTest::qWait(50);
  // If the box had not grown, the thread would have kept its height and the last check would say
  // nothing about following the newest message.
  ASSERT_GT(input->height(), oneLine);
  EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(ConversationScreenTest, MenuBlocksAndClears) {
  storeThread();
  auto& s = open({400, 640});
  s.choose(QStringLiteral("copy_id"));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), kPeer);
  EXPECT_EQ(ui::Notice::current(&s)->text(), "Quendal ID copied");

  s.choose(QStringLiteral("block"));
  // The banner is found before it is visible and the pointer is used again after unblocking: it is
  // shown and hidden, not made anew.
  auto* banner = s.findChild<QWidget*>(QStringLiteral("blockedBanner"));
  ASSERT_TRUE(waitUntil([&] { return banner->isVisible(); }));
  shoot(&s, QStringLiteral("blocked"));
  s.findChild<QPushButton*>(QStringLiteral("blockedBannerUnblock"))->click();
  ASSERT_TRUE(waitUntil([&] { return !banner->isVisible(); }));

  // "Cancel" keeps everything; "Delete" empties the thread.
  s.choose(QStringLiteral("clear"));
  ui::Dialog* dialog = nullptr;
  // The dialog may open later than the call to choose(), so the wait both looks for it and stores
  // it for the lines below.
  ASSERT_TRUE(waitUntil([&] { return (dialog = s.window()->findChild<ui::Dialog*>()); }));
  shoot(&s, QStringLiteral("clear_dialog"));
  dialog->cancelButton()->click();
  QTest::qWait(50);
  EXPECT_EQ(s.bubbles().size(), 9u);
  s.choose(QStringLiteral("clear"));
  // The cancelled dialog may still be among the window's children, so finding one is not enough:
  // the wait goes on until its confirm button is visible, and stores that dialog.
  ASSERT_TRUE(waitUntil([&] {
    dialog = s.window()->findChild<ui::Dialog*>();
    return dialog && dialog->confirmButton()->isVisible();
  }));
  dialog->confirmButton()->click();
  ASSERT_TRUE(waitUntil([&] { return s.bubbles().empty(); }));
  EXPECT_TRUE(s.findChild<QLabel*>(QStringLiteral("threadEmpty"))->isVisible());
}

TEST_F(ConversationScreenTest, TheAudioPlayerFollowsItsPlayer) {
  // No file: nothing to play.
  AudioPlayerWidget missing(dir.filePath(QStringLiteral("gone.aac")), false,
                            std::make_unique<FakeAudio>());
  EXPECT_FALSE(missing.fileExists());
  EXPECT_FALSE(missing.findChild<QPushButton*>());
  EXPECT_TRUE(missing.findChild<QLabel*>(QStringLiteral("audioUnavailable")));

  const QString path = dir.filePath(QStringLiteral("note.aac"));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  // The content is not real audio. The widget needs the file to exist, and the fake player does
  // not read it.
  file.write("aac");
  file.close();
  auto fake = std::make_unique<FakeAudio>();
  // The widget takes ownership of the fake, so this plain pointer is kept for emitting signals and
  // reading calls, and is good only while the widget lives.
  FakeAudio* player = fake.get();
  AudioPlayerWidget widget(path, true, std::move(fake));
  EXPECT_EQ(widget.timeText(), "0:00 / 0:00");
  // While the length is unknown the slider has a maximum of 1, so its range is not empty.
  EXPECT_EQ(widget.slider()->maximum(), 1);
  // Moving the slider while paused seeks and does not play.
  Q_EMIT player->durationChanged(750'000);
  // sliderMoved is what QSlider sends when a user drags the handle, so emitting it stands for a
  // drag.
  Q_EMIT widget.slider()->sliderMoved(7'000);
  EXPECT_EQ(player->calls, QStringList{"seek 7000"});
  auto* play = widget.findChild<QPushButton*>(QStringLiteral("audioPlay"));
  ASSERT_TRUE(play);
  play->click();
  // The click alone only asks the player to play. The widget learns that it is playing from this
  // signal, and that makes the next click a pause.
  Q_EMIT player->playingChanged(true);
  Q_EMIT player->positionChanged(7'400);
  // 7'400 ms is 7 whole seconds, and 750'000 ms is 750 seconds, which is 12 minutes and 30
  // seconds.
  EXPECT_EQ(widget.timeText(), "0:07 / 12:30");
  play->click();
  // mid(1) leaves out the seek recorded earlier, so just the two clicks are compared.
  EXPECT_EQ(player->calls.mid(1), QStringList({QStringLiteral("play ") + path, "pause"}));
  Q_EMIT player->positionChanged(59'999);
  EXPECT_EQ(widget.timeText(), "0:59 / 12:30") << "whole seconds, never rounded up";
  // The end of the clip puts the position back to zero and keeps the known length, ready to be
  // played again.
  Q_EMIT player->completed();
  EXPECT_FALSE(widget.playing());
  EXPECT_EQ(widget.timeText(), "0:00 / 12:30");
}

// The viewers built from bytes have no parent here, so the test destroys them itself, by delete or
// through a unique_ptr.
TEST_F(ConversationScreenTest, ViewersShowWhatTheyCanAndSayWhatTheyCannot) {
  auto* broken = FullImageViewer::fromBytes(QByteArray("not a picture"));
  broken->resize(400, 640);
  EXPECT_FALSE(broken->loaded());
  EXPECT_EQ(broken->findChild<QLabel*>(QStringLiteral("imageError"))->text(), "Unable to load image");
  shoot(broken, QStringLiteral("image_error"));
  delete broken;
  // A picture whose header claims more than an app takes in is not decoded, and says why.
  auto* huge = FullImageViewer::fromBytes(mox::testing::oversizedJpeg(20000, 20000));
  huge->resize(400, 640);
  EXPECT_FALSE(huge->loaded());
  EXPECT_TRUE(huge->findChild<QLabel*>(QStringLiteral("imageError"))
                  ->text()
                  .startsWith(QStringLiteral("This picture is too large (20000 × 20000 pixels)")));
  shoot(huge, QStringLiteral("image_too_large"));
  delete huge;

  // A picture larger than the page is shrunk to fit and can be zoomed in.
  QImage big(3000, 2000, QImage::Format_RGB32);
  big.fill(QColor(30, 90, 160));
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  big.save(&buffer, "PNG");
  std::unique_ptr<FullImageViewer> viewer(FullImageViewer::fromBytes(bytes));
  viewer->resize(400, 640);
  viewer->show();
  QCoreApplication::processEvents();
  // The width sets the scale: 400 / 3000 is about 0.13, while the height would allow 640 / 2000 =
  // 0.32. The smaller one makes the whole picture fit, and it lies below 0.2.
  EXPECT_LT(viewer->view()->fitScale(), 0.2);
  viewer->view()->setZoom(3);
  EXPECT_EQ(viewer->view()->zoom(), 3);

  // A video that fails: the error and no button. One that loads: playing, and the button pauses.
  auto failing = std::make_unique<FakeVideo>();
  FakeVideo* bad = failing.get();
  VideoPlayerScreen sad(QStringLiteral("/nowhere.mp4"), std::move(failing));
  sad.resize(400, 640);
  // A child of a window that is not shown is never visible, so the screen is shown first;
  // otherwise the checks for a hidden button would pass whatever the screen did.
  sad.show();
  EXPECT_FALSE(sad.playButton()->isVisible());
  Q_EMIT bad->failed();
  EXPECT_TRUE(sad.failed());
  EXPECT_FALSE(sad.playButton()->isVisible());
  EXPECT_TRUE(sad.findChild<QLabel*>(QStringLiteral("videoError"))->isVisible());
  shoot(&sad, QStringLiteral("video_error"));

  auto working = std::make_unique<FakeVideo>();
  FakeVideo* good = working.get();
  VideoPlayerScreen happy(QStringLiteral("/clip.mp4"), std::move(working));
  happy.show();
  EXPECT_EQ(good->opened, "/clip.mp4");
  // Playing starts from this signal without a click, and the button appears only now that there is
  // something to pause.
  Q_EMIT good->ready();
  EXPECT_TRUE(good->isPlaying);
  EXPECT_TRUE(happy.playButton()->isVisible());
  happy.playButton()->click();
  EXPECT_FALSE(good->isPlaying);

  // Closed while loading: a late "ready" starts nothing.
  auto late = std::make_unique<FakeVideo>();
  // A QPointer turns null when its object is destroyed, so it can be asked after the screen is
  // gone, where a plain pointer would dangle. Null shows that the screen took its player with it,
  // leaving nothing that could still send "ready".
  QPointer<FakeVideo> slow = late.get();
  auto* closing = new VideoPlayerScreen(QStringLiteral("/clip.mp4"), std::move(late));
  delete closing;
  EXPECT_TRUE(slow.isNull());
}

}  // namespace
}  // namespace mox::screens
