// The wizard's page offscreen, its widgets found by name: the "already registered" dialog and
// Start Fresh, the onboarding slides, the liveness step and what the liveness page answers, the
// step bar, the scan page (guidance colour, switching palms, the torch), the reticle painted into
// a picture, and everything released when the wizard closes at any step.

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "enrollment/enrollment_screen.h"
#include "enrollment/enrollment_widgets.h"
#include "enrollment/smart_reticle.h"
#include "enrollment_fixture.h"
#include "platform/diag.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "support/qt_coro_test.h"
#include "ui_kit/navigator.h"
#include "ui_kit/swipe_pages.h"

namespace mox::screens::testing {
namespace {

using platform::Preferences;

// Opens an EnrollmentScreen in a shown navigator over a base page and gives it a page factory that
// returns a plain named widget in place of the liveness page. A test therefore supplies the
// liveness answer itself, by popping that widget with a value. Inherited fields such as existing,
// timings and the camera switches steer the run and are set before open(). Widgets are then looked
// up by object name, and results that arrive through the event loop are awaited with waitUntil.
class Wizard : public EnrollmentFixture {
 protected:
  void TearDown() override {
    // The pages go first, because the screen's logic was built from the fixture's services(),
    // which the base class then tears down.
    navigator.reset();
    EnrollmentFixture::TearDown();
  }

  // The wizard on a page stack over a base page, in a shown window.
  EnrollmentScreen* open() {
    // Assigning over a live navigator would build the new one before destroying the old, so a test
    // that opens the wizard more than once resets the navigator first.
    navigator = std::make_unique<ui::Navigator>();
    navigator->resize(1280, 720);
    // With this page underneath, closing the wizard shows up as a stack depth of 1.
    navigator->push(new QWidget, ui::Navigator::Fade{0});
    auto* l = new EnrollmentLogic(services(), timings);
    screen = new EnrollmentScreen(l, [this](const QString& id) {
      // Recorded on each request for a liveness page, so the list shows both how often the page
      // was asked for and with which ID. It keeps growing across several open() calls in one test.
      livenessIds << id;
      auto* page = new QWidget;
      page->setObjectName(QStringLiteral("fake_liveness"));
      return page;
    });
    navigator->push(screen, ui::Navigator::Fade{0});
    navigator->show();
    // isVisible() is true only when the ancestors are shown too, so the visibility checks need a
    // shown window and not just built widgets.
    EXPECT_TRUE(QTest::qWaitForWindowExposed(navigator.get()));
    return screen;
  }

  // Searches the whole window below the navigator, so dialogs are found as well as pages. It
  // returns null when no widget has that name and type, which lets a test use it directly as a
  // wait condition. It needs a live navigator.
  template <class T = QWidget>
  T* find(const QString& name) {
    return navigator->window()->findChild<T*>(name);
  }

  bool livenessOnTop() {
    return navigator->top() && navigator->top()->objectName() == QLatin1String("fake_liveness");
  }

  std::unique_ptr<ui::Navigator> navigator;
  // Not owned here: the page lives in the navigator's stack, so this pointer and the logic reached
  // through it dangle after navigator.reset() until the next open().
  EnrollmentScreen* screen = nullptr;
  QStringList livenessIds;
};

TEST_F(Wizard, AStoredIdAsksToRestoreOrStartFresh) {
  // The dialog shows at most the first 28 characters of the ID: the 40-character one is cut, the
  // 10-character one appears whole. The three dots follow in both cases.
  struct Case {
    QString id;
    QString shown;
  };
  const QString forty = QStringLiteral("MOX-AB999CDEF0123456789ABCDEF0123456789A");
  ASSERT_EQ(forty.size(), 40);
  for (const Case& c : {Case{forty, forty.left(28)}, Case{QStringLiteral("MOX-123456"),
                                                          QStringLiteral("MOX-123456")}}) {
    existing = c.id;
    open();
    ASSERT_TRUE(waitUntil([&] { return find<QLabel>(QStringLiteral("dialog_text")); }));
    EXPECT_EQ(find<QLabel>(QStringLiteral("dialog_title"))->text(), "Wallet Already Registered");
    EXPECT_EQ(find<QLabel>(QStringLiteral("dialog_text"))->text(),
              "A wallet is already registered on this device.\n\nID: " + c.shown + "...");
    EXPECT_EQ(find<QPushButton>(QStringLiteral("dialog_cancel"))->text(), "Restore My Wallet");
    EXPECT_EQ(find<QPushButton>(QStringLiteral("dialog_confirm"))->text(), "Start Fresh");
    // Escape and a click outside leave it open.
    QTest::keyClick(find(QStringLiteral("dialog")), Qt::Key_Escape);
    EXPECT_NE(find(QStringLiteral("dialog")), nullptr);
    navigator.reset();
    // The condition can't come true, so this is a fixed pause that lets the event loop run before
    // the next wizard opens.
    waitUntil([] { return false; }, 20);
  }

  // Start Fresh empties the settings store; the secure store keeps its keys; the step stays.
  existing = QStringLiteral("MOX-123456");
  Preferences::setString(QStringLiteral("quendal_id"), existing);
  // A second, unrelated setting: with the ID alone, the empty store below would not tell clearing
  // everything from removing just that key.
  Preferences::setString(QStringLiteral("theme_choice"), QStringLiteral("dark"));
  mox::testing::runTask(platform::secureStore()->write(QStringLiteral("mox_private_key_v2"),
                                                       QStringLiteral("seed")));
  open();
  ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("dialog_confirm")); }));
  QTest::mouseClick(find(QStringLiteral("dialog_confirm")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return Preferences::keys().isEmpty(); }));
  EXPECT_EQ(mox::testing::runTask(platform::secureStore()->read(QStringLiteral("mox_private_key_v2"))),
            QStringLiteral("seed"));
  EXPECT_EQ(screen->logic()->step(), EnrollStep::onboarding);
  EXPECT_EQ(navigator->top(), screen);
  navigator.reset();

  // Restore My Wallet closes the wizard.
  open();
  // A spy counts only what is emitted after it is attached, so it has to exist before the click.
  QSignalSpy closed(screen, &EnrollmentScreen::closed);
  ASSERT_TRUE(waitUntil([&] { return find(QStringLiteral("dialog_cancel")); }));
  QTest::mouseClick(find(QStringLiteral("dialog_cancel")), Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return navigator->depth() == 1; }));
  EXPECT_EQ(closed.count(), 1);

  // No stored ID: no dialog.
  navigator.reset();
  existing.clear();
  open();
  // An absence can't be waited for, so the test gives the dialog a fixed time in which it could
  // appear.
  waitUntil([] { return false; }, 100);
  EXPECT_EQ(find(QStringLiteral("dialog")), nullptr);
}

TEST_F(Wizard, TheSlidesTurnByNextOrSwipeAndSkipOrBeginStartsTheLivenessStep) {
  open();
  auto* next = find<QPushButton>(QStringLiteral("enroll_next"));
  ASSERT_NE(next, nullptr);
  for (int page : {0, 1}) {
    EXPECT_EQ(screen->logic()->slideIndex(), page);
    EXPECT_EQ(next->text(), "Next") << page;
    QTest::mouseClick(next, Qt::LeftButton);
    // The next pass clicks again and checks the index at once, so this turn has to be registered
    // first.
    ASSERT_TRUE(waitUntil([&] { return screen->logic()->slideIndex() == page + 1; }));
  }
  EXPECT_EQ(next->text(), "Begin Enrollment");
  EXPECT_EQ(find<QLabel>(QStringLiteral("enroll_slide_title_2"))->text(), "You Own It All");
  QTest::mouseClick(next, Qt::LeftButton);
  // The step changes within the click itself and is checked without waiting; the liveness page
  // arrives later and is awaited.
  EXPECT_EQ(screen->logic()->step(), EnrollStep::liveness);
  EXPECT_EQ(screen->logic()->handType(), "LEFT");
  ASSERT_TRUE(waitUntil([&] { return livenessOnTop(); }));
  EXPECT_EQ(livenessIds, QStringList{QString()});  // no citizen ID yet on a first pass

  // A swipe to the last slide changes the button without Next.
  navigator.reset();
  open();
  next = find<QPushButton>(QStringLiteral("enroll_next"));
  auto* slides = find<ui::SwipePages>(QStringLiteral("enroll_slides"));
  for (int page : {1, 2}) {
    QTest::qWait(300);
    QWidget* on = slides->currentWidget();
    // The drag runs left over five eighths of the width and drops just 5 pixels, so it is clearly
    // horizontal. At a width of 800 it goes from x = 600 to x = 100.
    const QPoint from(on->width() * 3 / 4, on->height() / 2);
    const QPoint to(on->width() / 8, on->height() / 2 + 5);
    QTest::mousePress(on, Qt::LeftButton, {}, from);
    // Six moves make a drag instead of one jump. Multiplying before dividing keeps rounding from
    // piling up: for 600 to 100 the stops are 517, 433, 350, 267, 183 and exactly 100.
    for (int i = 1; i <= 6; ++i) QTest::mouseMove(on, from + (to - from) * i / 6);
    QTest::mouseRelease(on, Qt::LeftButton, {}, to);
    ASSERT_TRUE(waitUntil([&] { return screen->logic()->slideIndex() == page; })) << page;
  }
  EXPECT_EQ(next->text(), "Begin Enrollment");

  // Skip from the first slide starts the same way.
  navigator.reset();
  // Drops the IDs recorded by the two earlier wizards, so the size below counts this one alone.
  livenessIds.clear();
  open();
  QTest::mouseClick(find(QStringLiteral("enroll_skip")), Qt::LeftButton);
  EXPECT_EQ(screen->logic()->step(), EnrollStep::liveness);
  ASSERT_TRUE(waitUntil([&] { return livenessOnTop(); }));
  EXPECT_EQ(livenessIds.size(), 1);
}

TEST_F(Wizard, TheLivenessAnswerDecidesWhetherTheScanStarts) {
  // One answer popped from the liveness page and what must follow. An empty face means no
  // embedding is kept, and a null line means nothing is logged about one.
  struct Case {
    const char* name;
    QVariant result;
    bool passes;
    std::optional<std::size_t> face;
    const char* line;  // the diagnostic line of a map answer
  };
  QVariantList face192;
  // The cast comes before the division; dividing two ints would give 0 for all 192 values.
  for (int i = 0; i < 192; ++i) face192 << double(i) / 192;
  const QString embedding = QStringLiteral("[ENROLL] Liveness face embedding: ");
  // Passing and keeping the face are separate: an empty proof fails, yet its face is stored and
  // logged. A bare text passes as a proof without a log line, since only map answers report on the
  // embedding.
  const Case cases[] = {
      {"proof and face", QVariantMap{{"proof", "abc"}, {"face", face192}}, true, 192, "192-d"},
      {"proof, face not a list", QVariantMap{{"proof", "abc"}, {"face", "x"}}, true, std::nullopt,
       "NONE"},
      {"empty proof", QVariantMap{{"proof", ""}, {"face", face192}}, false, 192, "192-d"},
      {"a proof text", QVariant(QStringLiteral("abc")), true, std::nullopt, nullptr},
      {"closed", QVariant(false), false, std::nullopt, nullptr},
      {"back", QVariant(), false, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    QStringList lines;
    // Keeps just the embedding lines, with the prefix cut off. The list is declared before the
    // sink and so outlives it, which matters because the sink writes to it by reference.
    platform::ScopedDiagSink sink([&](const QString& line) {
      if (line.startsWith(embedding)) lines << line.mid(embedding.size());
    });
    open();
    QTest::mouseClick(find(QStringLiteral("enroll_skip")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return livenessOnTop(); })) << c.name;
    navigator->pop(c.result);
    auto* l = screen->logic();
    if (c.passes) {
      ASSERT_TRUE(waitUntil([&] { return l->scanning(); })) << c.name;
      EXPECT_EQ(l->step(), EnrollStep::scanLeft);
      EXPECT_EQ(find<GuidanceBar>(QStringLiteral("enroll_guidance"))->text(),
                "Fill the oval with your LEFT palm");
      EXPECT_TRUE(find(QStringLiteral("enroll_scan"))->isVisible());
    } else {
      // A refused answer leaves the step as it was, so there is no change to wait for, just a
      // pause in which a wrong one could happen.
      waitUntil([] { return false; }, 30);
      EXPECT_EQ(l->step(), EnrollStep::liveness) << c.name;
      EXPECT_TRUE(find(QStringLiteral("enroll_liveness_title"))->isVisible()) << c.name;
      EXPECT_EQ(find<QLabel>(QStringLiteral("enroll_liveness_title"))->text(), "Prove You Are Human");
      // The citizen can start it again.
      QTest::mouseClick(find(QStringLiteral("enroll_start_liveness")), Qt::LeftButton);
      EXPECT_TRUE(waitUntil([&] { return livenessOnTop(); })) << c.name;
    }
    // In the refused cases a second liveness page is already open here, so the empty-proof case
    // also shows that starting again keeps the embedding.
    EXPECT_EQ(l->faceEmbedding().has_value(), c.face.has_value()) << c.name;
    if (c.face) {
      EXPECT_EQ(l->faceEmbedding()->size(), *c.face);
    }
    EXPECT_EQ(lines, c.line ? QStringList{QString::fromUtf8(c.line)} : QStringList()) << c.name;
    navigator.reset();
  }
}

TEST_F(Wizard, TheStepBarMarksTheCurrentStepAndThoseDone) {
  StepBar bar;
  const auto states = [&] {
    QStringList out;
    for (int i = 0; i < 4; ++i) {
      out << bar.findChild<QLabel*>(QStringLiteral("enroll_step_%1").arg(i))
                 ->property("stepState")
                 .toString();
    }
    return out;
  };
  bar.setSteps(EnrollmentLogic::steps(EnrollStep::scanLeft));
  EXPECT_EQ(states(), (QStringList{"done", "active", "idle", "idle"}));
  bar.setSteps(EnrollmentLogic::steps(EnrollStep::seedPhrase));
  EXPECT_EQ(states(), (QStringList{"done", "done", "done", "active"}));
  // Registering lies past the four labelled steps, so all of them are done and none is active.
  bar.setSteps(EnrollmentLogic::steps(EnrollStep::registering));
  EXPECT_EQ(states(), (QStringList{"done", "done", "done", "done"}));
  EXPECT_EQ(bar.findChild<QLabel*>(QStringLiteral("enroll_step_3"))->text(), "Backup Words");
}

TEST_F(Wizard, TheScanPageSwitchesPalmsByDoubleClickUntilTheLock) {
  // Set before open(), because the torch is expected to light by itself once the scan runs.
  camera->switches.torchFails = false;
  open();
  auto* l = screen->logic();
  l->startEnrollment();
  l->livenessFinished(QStringLiteral("proof"));
  ASSERT_TRUE(waitUntil([&] { return l->streaming(); }));
  // The torch lights with the run; its button follows it and switches it.
  auto* torch = find<QPushButton>(QStringLiteral("enroll_torch"));
  ASSERT_TRUE(waitUntil([&] { return torch->property("lit").toBool(); }));
  QTest::mouseClick(torch, Qt::LeftButton);
  ASSERT_TRUE(waitUntil([&] { return !torch->property("lit").toBool(); }));
  EXPECT_FALSE(camera->torchLit());
  auto* hint = find<QLabel>(QStringLiteral("enroll_hand_hint"));
  auto* title = find<QLabel>(QStringLiteral("enroll_hand_title"));
  EXPECT_EQ(title->text(), "Left Palm — fingers together, steady");
  EXPECT_EQ(hint->text(),
            "Can't use your left hand? Double-tap the scan to switch to your RIGHT palm.");
  QTest::mouseDClick(find(QStringLiteral("camera_preview")), Qt::LeftButton);
  EXPECT_EQ(l->handType(), "RIGHT");
  EXPECT_EQ(title->text(), "Right Palm — fingers together, steady");
  EXPECT_EQ(hint->text(), "Double-tap the scan to switch back to your LEFT palm.");
  EXPECT_EQ(find<GuidanceBar>(QStringLiteral("enroll_guidance"))->text(),
            "Fill the oval with your RIGHT palm");
  QTest::mouseClick(find(QStringLiteral("enroll_switch_hand")), Qt::LeftButton);
  EXPECT_EQ(l->handType(), "LEFT");

  // Locked: a double click changes nothing.
  detections = {palmAt(0.9), palmAt(0.9), palmAt(0.9)};
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(waitUntil([&] { return framesAnalysed >= i; })) << i;
    now += 160;
  }
  ASSERT_TRUE(waitUntil([&] { return l->locked(); }));
  QTest::mouseDClick(find(QStringLiteral("enroll_camera_area")), Qt::LeftButton);
  EXPECT_EQ(l->handType(), "LEFT");
  EXPECT_EQ(title->text(), "Left Palm — fingers together, steady");
  EXPECT_FALSE(find<QPushButton>(QStringLiteral("enroll_switch_hand"))->isVisible());
}

TEST_F(Wizard, TheGuidanceTurnsGreenAbove070) {
  GuidanceBar bar;
  // The limit is exclusive: exactly 0.70 stays white and 0.71 is green.
  bar.setGuidance(QStringLiteral("Hold still — locking on..."), 0.70);
  EXPECT_EQ(bar.textColor(), QColor(255, 255, 255));
  bar.setGuidance(QStringLiteral("Hold still — locking on..."), 0.71);
  EXPECT_EQ(bar.textColor(), QColor(0x00, 0xFF, 0x9D));
}

TEST_F(Wizard, TheReticleDrawsBracketsAroundThePalmOrABreathingFrame) {
  SmartReticlePainter reticle;
  // The box is in fractions of the picture: on 400 by 600 it spans x 40 to 240 and y 120 to 480.
  // Each bracket arm is 22% of its side, so 0.22 × 200 = 44 across and 0.22 × 360 = 79.2 down.
  // Four corners with two arms each give the eight lines.
  reticle.box = sdk::DetectionResult::Rect{0.1, 0.2, 0.6, 0.8};
  reticle.palmInView = true;
  const QSizeF size(400, 600);
  const auto lines = reticle.brackets(size);
  ASSERT_EQ(lines.size(), 8u);
  // Top left: 44 across, 79.2 down, from (40, 120); bottom right ends at (240, 480).
  EXPECT_EQ(lines[0], QLineF(40, 120, 84, 120));
  EXPECT_NEAR(lines[1].p2().y(), 120 + 79.2, 1e-9);
  EXPECT_EQ(lines[6].p1(), QPointF(240, 480));
  EXPECT_NEAR(lines[6].length(), 44, 1e-9);
  EXPECT_NEAR(lines[7].length(), 79.2, 1e-9);

  const auto paint = [&](const SmartReticlePainter& r) {
    QImage image(400, 600, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels. Starting from transparent makes each alpha value read
    // below the work of the painter alone.
    image.fill(Qt::transparent);
    QPainter p(&image);
    r.paint(p, size);
    return image;
  };
  const QImage boxed = paint(reticle);
  EXPECT_EQ(QColor(boxed.pixel(60, 120)).rgb() & 0xFFFFFF, QColor(0x69, 0xF0, 0xAE).rgb() & 0xFFFFFF);
  EXPECT_EQ(qAlpha(boxed.pixel(40, 160)), 255);
  // The dashed top edge from x = 84: a dash at 84..92, a gap at 92..97.
  EXPECT_NEAR(qAlpha(boxed.pixel(88, 120)), 0.4 * 255 * 0.5 * 2, 60);
  EXPECT_EQ(qAlpha(boxed.pixel(94, 120)), 0);
  EXPECT_EQ(qAlpha(boxed.pixel(140, 300)), 0);  // the palm itself stays clear

  // Nothing in view: the idle frame at 8 units in, its white following the pulse.
  SmartReticlePainter idle;
  for (double pulse : {0.0, 1.0}) {
    idle.pulse = pulse;
    const QImage frame = paint(idle);
    // The alpha runs from 0.15 × 255, about 38, at pulse 0 to 0.25 × 255, about 64, at pulse 1.
    EXPECT_NEAR(qAlpha(frame.pixel(8, 300)), (0.15 + 0.1 * pulse) * 255, 2) << pulse;
    EXPECT_EQ(qAlpha(frame.pixel(100, 300)), 0);
  }
  // After the loop idle differs from a fresh painter in its pulse alone, and that is enough to ask
  // for a repaint.
  EXPECT_TRUE(idle.shouldRepaint(SmartReticlePainter{}));
  EXPECT_FALSE(reticle.shouldRepaint(reticle));
  EXPECT_TRUE(reticle.shouldRepaint(idle));
}

TEST_F(Wizard, ClosingAtAnyStepReleasesEverything) {
  camera->switches.torchFails = false;
  enum class At { onboarding, liveness, streaming, polling, locked, failed };
  for (At at : {At::onboarding, At::liveness, At::streaming, At::polling, At::locked, At::failed}) {
    SCOPED_TRACE(int(at));
    detections.clear();
    // Polling is reached by a stream that delivers nothing and a watchdog that gives up after 20
    // ms. For the other stages the watchdog is an hour, so it can't fire during the test.
    camera->switches.silentStream = at == At::polling;
    camera->switches.startError = at == At::failed ? QStringLiteral("gone") : QString();
    timings.streamWatchdog = at == At::polling ? 20ms : 1h;
    open();
    auto* l = screen->logic();
    EXPECT_EQ(awake, 1);
    if (at != At::onboarding) l->startEnrollment();
    if (at != At::onboarding && at != At::liveness) {
      ASSERT_TRUE(waitUntil([&] { return livenessOnTop(); }));
      navigator->pop(QStringLiteral("proof"));
    }
    switch (at) {
      case At::streaming: ASSERT_TRUE(waitUntil([&] { return l->streaming(); })); break;
      case At::polling: ASSERT_TRUE(waitUntil([&] { return l->polling(); })); break;
      case At::failed:
        ASSERT_TRUE(waitUntil([&] { return l->step() == EnrollStep::failed; }));
        EXPECT_EQ(find<QLabel>(QStringLiteral("enroll_failed_text"))->text(),
                  "Camera failed to start: gone");
        EXPECT_EQ(find<QPushButton>(QStringLiteral("enroll_failed_action"))->text(), "Try Again");
        break;
      case At::locked:
        ASSERT_TRUE(waitUntil([&] { return l->streaming(); }));
        // Set once the stream runs. The clock moves on before each wait, and the hit count must
        // pass 0, 1 and 2 in turn, the third hit bringing the lock and one capture.
        detections = {palmAt(0.9), palmAt(0.9), palmAt(0.9)};
        for (int i = 0; i < 3; ++i) {
          now += 160;
          ASSERT_TRUE(waitUntil([&] { return l->hits() > i; }));
        }
        ASSERT_TRUE(waitUntil([&] { return l->captures() == 1; }));
        break;
      default: break;
    }
    // Proves the torch was really on, so that finding it dark after closing means something.
    if (at == At::streaming) {
      EXPECT_TRUE(camera->torchLit());
    }
    // Forced on at every stage, so the check below shows that closing clears it whatever the
    // wizard was doing.
    inProgress = true;  // as a captured palm leaves it
    navigator.reset();  // the wizard's page goes
    EXPECT_FALSE(inProgress);
    EXPECT_EQ(awake, 0);
    EXPECT_EQ(sensorsAlive, 0);
    EXPECT_FALSE(camera->torchLit());
    // The flags above are checked right after the page goes. Camera controllers and leftover
    // pictures are counted only once background work has settled, within 5 seconds.
    EXPECT_TRUE(platform::Background::settle(5s));
    EXPECT_EQ(camera->controllersAlive(), 0);
    EXPECT_TRUE(camera->leftoverPictures().isEmpty());
  }
}

}  // namespace
}  // namespace mox::screens::testing
