// The kit's widgets offscreen: the page stack's ownership rules, the PIN pad's keys and
// keyboard, modal layers that report exactly once, and an empty view's hint that wraps cleanly.

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/widget_test.h"
#include "ui_kit/banner.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/navigator.h"
#include "ui_kit/notice.h"
#include "ui_kit/pin_pad.h"
#include "ui_kit/state_views.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::ui {
namespace {

using mox::testing::ensureWidgetApp;
using mox::testing::runTask;
using mox::testing::waitUntil;

class Kit : public ::testing::Test {
 protected:
  void SetUp() override { ensureWidgetApp(); }
};

TEST_F(Kit, NavigatorOwnsItsPagesAndReportsPopResults) {
  Navigator nav;
  nav.resize(400, 600);
  nav.show();
  QPointer<QWidget> first = new QWidget;
  QPointer<QWidget> second = new QWidget;
  QVariant popped;
  nav.push(first, Navigator::Fade{0});
  nav.push(second, Navigator::Fade{0}, [&popped](const QVariant& result) { popped = result; });
  EXPECT_EQ(nav.depth(), 2);
  EXPECT_EQ(nav.top(), second);

  EXPECT_TRUE(nav.pop(QStringLiteral("paid")));
  EXPECT_EQ(popped.toString(), "paid");
  EXPECT_EQ(nav.top(), first);
  // The last page stays: there is nothing to go back to.
  EXPECT_FALSE(nav.pop());

  QPointer<QWidget> replacement = new QWidget;
  nav.replace(replacement, Navigator::Fade{0});
  QPointer<QWidget> alone = new QWidget;
  nav.push(new QWidget, Navigator::Fade{0});
  nav.replaceAll(alone, Navigator::Fade{0});
  EXPECT_EQ(nav.depth(), 1);
  EXPECT_EQ(nav.top(), alone);
  // Pages taken off the stack are deleted once the loop runs.
  EXPECT_TRUE(waitUntil([&] { return !second && !first && !replacement; }));
  EXPECT_TRUE(alone);
}

TEST_F(Kit, NavigatorFadeLeavesNoHalfDrawnPage) {
  Navigator nav;
  nav.resize(400, 600);
  nav.show();
  nav.push(new QWidget, Navigator::Fade{0});
  auto* faded = new QWidget;
  nav.push(faded, Navigator::Fade{5000});
  EXPECT_NE(faded->graphicsEffect(), nullptr);
  // Another change cuts the fade short; the page it was fading in is drawn whole again.
  nav.push(new QWidget, Navigator::Fade{0});
  EXPECT_EQ(faded->graphicsEffect(), nullptr);
}

TEST_F(Kit, PinPadKeysAndKeyboard) {
  PinPad pad;
  pad.show();
  QStringList events;
  QObject::connect(&pad, &PinPad::digit, [&](int d) { events << QString::number(d); });
  QObject::connect(&pad, &PinPad::backspace, [&] { events << "back"; });
  QObject::connect(&pad, &PinPad::submit, [&] { events << "submit"; });

  for (int d = 0; d <= 9; ++d) {
    auto* key = pad.findChild<QPushButton*>(QStringLiteral("pin_%1").arg(d));
    ASSERT_NE(key, nullptr) << d;
    QTest::mouseClick(key, Qt::LeftButton);
  }
  QTest::mouseClick(pad.findChild<QPushButton*>("pin_back"), Qt::LeftButton);
  // Submit only acts once the entry is complete.
  QTest::mouseClick(pad.findChild<QPushButton*>("pin_submit"), Qt::LeftButton);
  pad.setSubmit(PinPad::Submit::confirm, true);
  QTest::mouseClick(pad.findChild<QPushButton*>("pin_submit"), Qt::LeftButton);
  EXPECT_EQ(events.join(' '), "0 1 2 3 4 5 6 7 8 9 back submit");

  events.clear();
  QTest::keyClicks(&pad, "47a");
  QTest::keyClick(&pad, Qt::Key_Backspace);
  QTest::keyClick(&pad, Qt::Key_Return);
  EXPECT_EQ(events.join(' '), "4 7 back submit");

  // A disabled pad takes nothing, from the mouse or the keyboard.
  events.clear();
  pad.setKeysEnabled(false);
  QTest::mouseClick(pad.findChild<QPushButton*>("pin_5"), Qt::LeftButton);
  QTest::keyClicks(&pad, "5");
  QTest::keyClick(&pad, Qt::Key_Return);
  EXPECT_TRUE(events.isEmpty());
}

// A short window gives the pad less than its full height: the keys shrink together and stay
// round, apart and inside the pad, down to the smallest height it asks for.
TEST_F(Kit, PinPadKeysStayRoundWhenThePadIsShort) {
  PinPad pad;
  pad.show();
  for (const int height : {pad.sizeHint().height() + 80, pad.sizeHint().height(),
                           pad.sizeHint().height() - 40, pad.minimumSizeHint().height()}) {
    pad.resize(pad.sizeHint().width(), height);
    QApplication::processEvents();
    const auto keys = pad.findChildren<QPushButton*>();
    ASSERT_EQ(keys.size(), 12);
    for (auto* key : keys) {
      const QRect g = key->geometry();
      EXPECT_EQ(g.width(), g.height()) << height << " " << key->objectName().toStdString();
      EXPECT_GE(g.height(), 48) << height;
      EXPECT_LE(g.height(), 68) << height;
      EXPECT_TRUE(pad.rect().contains(g)) << height << " " << key->objectName().toStdString();
      for (auto* other : keys) {
        if (other != key) {
          EXPECT_FALSE(g.intersects(other->geometry())) << height;
        }
      }
    }
  }
}

TEST_F(Kit, DialogAnswersOnceAndEscapeDismisses) {
  QWidget host;
  setModalHost(&host);
  host.resize(400, 600);
  host.show();

  auto confirm = [&host]() -> QCoro::Task<bool> {
    return Dialog::ask(&host, {QStringLiteral("Remove?"), QStringLiteral("Sure?"),
                               QStringLiteral("Remove"), QStringLiteral("Cancel"), true});
  };
  // Clicked: confirmed, even when clicked twice.
  QTimer::singleShot(0, &host, [&host] {
    auto* button = host.findChild<QPushButton*>(QStringLiteral("dialog_confirm"));
    QTest::mouseClick(button, Qt::LeftButton);
  });
  EXPECT_TRUE(runTask(confirm(), std::chrono::seconds(5)));

  QTimer::singleShot(0, &host, [&host] {
    auto* dialog = host.findChild<Dialog*>();
    QTest::keyClick(dialog, Qt::Key_Escape);
  });
  EXPECT_FALSE(runTask(confirm(), std::chrono::seconds(5)));
  EXPECT_TRUE(waitUntil([&host] { return host.findChildren<Dialog*>().isEmpty(); }));
}

// A sheet shows a close button beside its handle that leaves it as Escape does; a sheet that may
// not be left while it works hides it.
TEST_F(Kit, ASheetClosesFromItsButtonOnlyWhileItMayBeLeft) {
  QWidget host;
  setModalHost(&host);
  host.resize(900, 600);
  host.show();
  Sheet* sheet = Sheet::open(&host, new QLabel(QStringLiteral("Choose a file")));
  QSignalSpy finished(sheet, &ModalLayer::finished);
  auto* close = sheet->findChild<QPushButton*>(QStringLiteral("sheet_close"));
  ASSERT_TRUE(close);
  QApplication::processEvents();
  EXPECT_TRUE(close->isVisible());
  EXPECT_FALSE(close->geometry().intersects(sheet->content()->geometry()));
  sheet->setDismissible(false);
  EXPECT_FALSE(close->isVisible());
  sheet->setDismissible(true);
  close->click();
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished.at(0).at(0).toInt(), ModalLayer::kDismissed);
}

TEST_F(Kit, SheetCoversTheHostAndShowsNetworkTextAsPlainText) {
  QWidget host;
  setModalHost(&host);
  host.resize(400, 600);
  host.show();
  auto* label = new QLabel;
  Sheet* sheet = Sheet::open(&host, label);
  EXPECT_EQ(sheet->geometry(), host.rect());
  QSignalSpy finished(sheet, &ModalLayer::finished);
  sheet->finish(7);
  sheet->finish(8);
  ASSERT_EQ(finished.size(), 1);
  EXPECT_EQ(finished.at(0).at(0).toInt(), 7);

  // Texts that may come from the network never render as markup.
  Notice* notice = Notice::show(&host, QStringLiteral("<b>paid</b>"));
  EXPECT_EQ(notice->findChild<QLabel*>("notice_text")->textFormat(), Qt::PlainText);
  Notice* second = Notice::show(&host, QStringLiteral("again"));
  EXPECT_EQ(Notice::current(&host), second);
  // One whose time is up is gone; the next finds none before it.
  delete second;
  EXPECT_EQ(Notice::current(&host), nullptr);
  EXPECT_EQ(Notice::show(&host, QStringLiteral("later"))->text(), "later");
  StateStack stack;
  stack.showError(QStringLiteral("<i>x</i>"), QStringLiteral("<a href=x>y</a>"));
  EXPECT_EQ(stack.findChild<QLabel*>("error_message")->textFormat(), Qt::PlainText);
  EXPECT_EQ(stack.state(), StateStack::State::error);
}

// A long notice on a narrow host wraps into as many lines as it needs and shows them all.
TEST_F(Kit, ANarrowNoticeShowsEveryLineOfItsText) {
  QWidget host;
  host.resize(400, 600);
  host.show();
  const QString text =
      QStringLiteral("Dispute filed — case CASE-7F3A9C21D04E88B5 assigned to Justice Council");
  Notice* notice = Notice::show(&host, text);
  QApplication::processEvents();
  auto* label = notice->findChild<QLabel*>("notice_text");
  EXPECT_LE(notice->width(), host.width());
  EXPECT_GE(label->height(), label->heightForWidth(label->width()));
}

// An empty view keeps its hint's two lines where both fit, and flows them as one paragraph where
// the first would wrap and leave its last word alone.
TEST_F(Kit, AnEmptyHintKeepsItsLinesOnlyWhereTheyFit) {
  const QString hint =
      QStringLiteral("Contacts are added automatically when you\nmessage or send MOX to another "
                     "citizen.");
  EmptyView view;
  view.set(QStringLiteral("contacts"), QStringLiteral("No contacts yet"), hint);
  auto* label = view.findChild<QLabel*>("empty_hint");
  view.resize(800, 400);
  view.show();
  QApplication::processEvents();
  EXPECT_EQ(label->text(), hint);
  view.resize(300, 400);
  QApplication::processEvents();
  EXPECT_EQ(label->text(), QString(hint).replace(QLatin1Char('\n'), QLatin1Char(' ')));
  view.resize(800, 400);
  QApplication::processEvents();
  EXPECT_EQ(label->text(), hint);
}

// A notice never covers the field the citizen types in nor the screen's main button, covers
// what the page shows only where there is no free room, and a field's error line only where
// nothing else is left: it sits at the bottom while that is free, else at the top or between,
// and moves when the focus moves under it or an error appears under it.
TEST_F(Kit, NoticeNeverCoversTheFocusedInputOrTheMainButton) {
  QWidget host;
  host.resize(640, 480);
  auto* top = new QLineEdit(&host);
  top->setObjectName(QStringLiteral("topField"));
  top->setGeometry(20, 20, 600, 40);
  auto* bottom = new QLineEdit(&host);
  bottom->setObjectName(QStringLiteral("bottomField"));
  bottom->setGeometry(20, 420, 600, 40);
  host.show();
  // Focus counts only in the active window.
  host.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  const auto clear = [](Notice* notice, QWidget* w) {
    return !notice->geometry().intersects(w->geometry());
  };

  top->setFocus();
  QApplication::processEvents();
  Notice* notice = Notice::show(&host, QStringLiteral("Contact added"));
  EXPECT_TRUE(clear(notice, top));
  EXPECT_TRUE(clear(notice, bottom)) << "the room between the fields was free";

  bottom->setFocus();
  QApplication::processEvents();
  EXPECT_TRUE(clear(notice, bottom)) << "the notice stayed over the field that took the focus";
  notice = Notice::show(&host, QStringLiteral("Contact added"));
  EXPECT_TRUE(clear(notice, bottom));

  // A main button at the bottom and the focus at the top: the notice finds room between them.
  bottom->hide();
  auto* main = new QPushButton(QStringLiteral("Add Contact"), &host);
  Theme::setRole(main, ButtonRole::primary);
  main->setGeometry(20, 420, 600, 44);
  main->show();
  top->setFocus();
  QApplication::processEvents();
  notice = Notice::show(&host, QStringLiteral("Contact added"));
  EXPECT_TRUE(clear(notice, top));
  EXPECT_TRUE(clear(notice, main));
  EXPECT_TRUE(host.rect().contains(notice->geometry()));

  // No free room left between them, and the field's error line under it: the notice covers
  // more of the page's text rather than the reason the form was refused, though the strip under
  // the field, where the error sits before a gap, would hide the least. An error that appears
  // while the notice shows moves it as well.
  auto* error = fieldError(QStringLiteral("topFieldError"), &host);
  error->setGeometry(20, 64, 600, 16);
  for (int y = 100; y + 38 <= 418; y += 40) {
    auto* row = new QLabel(QStringLiteral("A line of the page"), &host);
    row->setGeometry(20, y, 600, 38);
    row->show();
  }
  QApplication::processEvents();
  notice = Notice::show(&host, QStringLiteral("Contact added"));
  EXPECT_TRUE(clear(notice, top));
  EXPECT_TRUE(clear(notice, main));
  showFieldError(error, QStringLiteral("Enter a name"));
  EXPECT_TRUE(clear(notice, error)) << "the notice stayed over the error that appeared under it";
  notice = Notice::show(&host, QStringLiteral("Contact added"));
  EXPECT_TRUE(clear(notice, error));
  EXPECT_TRUE(clear(notice, top));
  EXPECT_TRUE(clear(notice, main));
  EXPECT_TRUE(host.rect().contains(notice->geometry()));
}

// On a wide window whose page is a column in the middle, a notice takes the empty side instead
// of covering the column's text; with no free room it still never covers the focused field.
TEST_F(Kit, NoticeTakesFreeRoomRatherThanCoverThePage) {
  QWidget host;
  host.resize(1400, 700);
  std::vector<QLabel*> rows;
  for (int i = 0; i < 12; ++i) {
    auto* row = new QLabel(QStringLiteral("Row %1 of the page").arg(i), &host);
    row->setGeometry(450, 20 + i * 56, 500, 48);
    rows.push_back(row);
  }
  host.show();
  Notice* notice = Notice::show(&host, QStringLiteral("Node ID copied"));
  for (auto* row : rows) {
    EXPECT_FALSE(notice->geometry().intersects(row->geometry())) << row->text().toStdString();
  }
  EXPECT_TRUE(host.rect().contains(notice->geometry()));

  // Narrow and full: the least of the page is covered, and never the focused field.
  host.resize(520, 700);
  auto* field = new QLineEdit(&host);
  field->setGeometry(10, 600, 500, 40);
  field->show();
  field->setFocus();
  QApplication::processEvents();
  notice = Notice::show(&host, QStringLiteral("Node ID copied"));
  EXPECT_FALSE(notice->geometry().intersects(field->geometry()));
}

// A burst of banners never buries the page: two at most, the oldest giving way, each as tall as
// its text so that none covers the one below.
TEST_F(Kit, BannersShowTwoAtMostWithoutOverlapping) {
  QWidget host;
  host.resize(400, 640);
  host.show();
  Banner::Options options;
  options.accent = Qt::yellow;
  options.background = Qt::darkBlue;
  options.bodyLines = 2;
  const QStringList heads{QStringLiteral("+12.00 MOX"), QStringLiteral("AshThorn"),
                          QStringLiteral("MOX Allocation Ready")};
  for (const QString& head : heads) {
    options.headline = head;
    options.body = QStringLiteral("The parcel left this morning; it should reach you by Friday. "
                                  "I'll send the tracking number once I have it.");
    Banner::show(&host, options);
  }
  const auto shown = Banner::showing(&host);
  ASSERT_EQ(shown.size(), Banner::kMaxShowing);
  EXPECT_EQ(shown[0]->headline(), heads[1]);
  EXPECT_EQ(shown[1]->headline(), heads[2]);
  EXPECT_FALSE(shown[0]->geometry().intersects(shown[1]->geometry()));
  for (auto* banner : shown) {
    auto* body = banner->findChild<QLabel*>(QStringLiteral("banner_body"));
    EXPECT_GE(banner->geometry().bottom(), body->mapTo(&host, body->rect().bottomLeft()).y());
  }
}

// Banners cover nothing: the page under them moves down while they show and back once they go.
TEST_F(Kit, BannersPushThePageDownWhileShown) {
  QWidget host;
  auto* fill = new QVBoxLayout(&host);
  fill->setContentsMargins(0, 0, 0, 0);
  auto* field = new QLineEdit(&host);
  fill->addWidget(field);
  fill->addStretch(1);
  host.resize(640, 480);
  host.show();
  QApplication::processEvents();
  ASSERT_EQ(field->y(), 0);

  Banner::Options options;
  options.headline = QStringLiteral("+12.00 MOX");
  options.body = QStringLiteral("From AshThorn");
  Banner* first = Banner::show(&host, options);
  Banner* second = Banner::show(&host, options);
  QApplication::processEvents();
  EXPECT_GT(field->y(), second->geometry().bottom());
  EXPECT_FALSE(field->geometry().intersects(first->geometry()));

  // At another width the room follows the banners as they are laid out again.
  host.resize(420, 480);
  QApplication::processEvents();
  EXPECT_GT(field->y(), second->geometry().bottom());

  QTest::mouseClick(first, Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_GT(field->y(), second->geometry().bottom());
  QTest::keyClick(second, Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_TRUE(Banner::showing(&host).empty());
  EXPECT_EQ(field->y(), 0);
}

// A title longer than its bar is shortened with an ellipsis, never cut mid-word unmarked, and
// the whole title stays at hand as the tool-tip; a title that fits is shown whole.
// A tab strip over a centred page stands exactly over the page's column: as wide and as far in
// on a wide window, and with the same thin margins on a narrow one.
TEST_F(Kit, ACentredRowLinesUpWithTheCentredPageUnderIt) {
  constexpr int kColumn = 600;
  constexpr int kInset = space::md;
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* strip = new QWidget;
  column->addWidget(centredRow(strip, kColumn, &window, kInset));
  const auto page = centredScroll(&window, QStringLiteral("page"), kColumn);
  page.scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* inner = new QVBoxLayout(page.content);
  inner->setContentsMargins(kInset, 0, kInset, 0);
  auto* field = new QWidget(page.content);
  field->setMinimumHeight(20);
  inner->addWidget(field);
  page.scroll->setWidget(page.viewport);
  column->addWidget(page.scroll, 1);
  window.show();
  for (const int width : {1400, 700, 380}) {
    window.resize(width, 300);
    QApplication::processEvents();
    const QRect s(strip->mapTo(&window, QPoint(0, 0)), strip->size());
    const QRect f(field->mapTo(&window, QPoint(0, 0)), field->size());
    EXPECT_EQ(s.left(), f.left()) << width;
    EXPECT_EQ(s.width(), f.width()) << width;
  }
}

TEST_F(Kit, AppBarTitleWrapsThenElidesWhenTheBarIsNarrow) {
  const QString title = QStringLiteral("Remove Wallet From This Device");
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  column->setContentsMargins(0, 0, 0, 0);
  auto* bar = new AppBar(title, true, &window);
  bar->addAction(QStringLiteral("refresh"), QStringLiteral("refresh"), QStringLiteral("Refresh"));
  column->addWidget(bar);
  column->addStretch(1);
  window.show();
  auto* label = bar->titleLabel();
  ASSERT_EQ(label->objectName(), QStringLiteral("app_bar_title"));
  auto* action = bar->findChild<QPushButton*>(QStringLiteral("refresh"));
  const auto linesFit = [label] {
    const QStringList lines = label->text().split(QLatin1Char('\n'));
    for (const QString& line : lines) {
      if (label->fontMetrics().horizontalAdvance(line) > label->contentsRect().width()) return false;
    }
    return lines.size() * label->fontMetrics().lineSpacing() <= label->contentsRect().height();
  };

  // Beside the navigation on the narrowest window: whole, on two lines.
  window.resize(300, 200);
  QApplication::processEvents();
  EXPECT_EQ(label->text().count(QLatin1Char('\n')), 1) << label->text().toStdString();
  EXPECT_EQ(label->text().simplified(), title);
  EXPECT_TRUE(linesFit()) << label->text().toStdString();
  EXPECT_TRUE(label->toolTip().isEmpty());

  // Narrower still: cut on the second line, whole in the tool-tip.
  window.resize(220, 200);
  QApplication::processEvents();
  EXPECT_LE(bar->width(), 220);
  EXPECT_TRUE(label->text().endsWith(QStringLiteral("…"))) << label->text().toStdString();
  EXPECT_TRUE(linesFit()) << label->text().toStdString();
  EXPECT_EQ(label->fullText(), title);
  EXPECT_EQ(label->toolTip(), title);
  // The action on the right keeps its room inside the bar.
  EXPECT_LE(action->geometry().right(), bar->width());

  window.resize(900, 200);
  QApplication::processEvents();
  EXPECT_EQ(label->text(), title);
  EXPECT_TRUE(label->toolTip().isEmpty());
}

// On a wide page the failure card keeps a reading width and sits in the middle.
TEST_F(Kit, TheErrorCardIsCentredOnAWidePage) {
  StateStack stack;
  stack.resize(1300, 600);
  stack.show();
  stack.showError(QStringLiteral("Could not load"), QStringLiteral("The node did not answer."));
  QApplication::processEvents();
  const QRect card = stack.errorBanner()->geometry();
  const QWidget* page = stack.errorBanner()->parentWidget();
  EXPECT_LT(card.width(), page->width() / 2);
  EXPECT_NEAR(card.center().x(), page->rect().center().x(), 2);

  // Narrow, it takes the page's width inside the margins.
  stack.resize(360, 600);
  QApplication::processEvents();
  EXPECT_EQ(stack.errorBanner()->width(), page->width() - 2 * space::lg);
}

// A checked box shows a tick in the text-on-accent colour inside its filled square.
TEST_F(Kit, ACheckedBoxDrawsATick) {
  QCheckBox box;
  box.setChecked(true);
  box.resize(40, 30);
  box.show();
  QApplication::processEvents();
  QStyleOptionButton option;
  option.initFrom(&box);
  // The middle of the indicator, clear of its border and round corners.
  const QRect inside =
      box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box).adjusted(5, 5, -5, -5);
  ASSERT_GT(inside.width(), 4);
  const QImage picture = box.grab().toImage();
  int tick = 0;
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QColor c = picture.pixelColor(x, y);
      if (std::abs(c.red() - colors::textOnAccent.red()) < 40 &&
          std::abs(c.green() - colors::textOnAccent.green()) < 40 &&
          std::abs(c.blue() - colors::textOnAccent.blue()) < 40) {
        ++tick;
      }
    }
  }
  EXPECT_GT(tick, 8);
}

// Pixels of `picture` close to `colour`.
int pixelsNear(const QImage& picture, const QColor& colour) {
  int count = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const QColor c = picture.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) < 24 && std::abs(c.green() - colour.green()) < 24 &&
          std::abs(c.blue() - colour.blue()) < 24) {
        ++count;
      }
    }
  }
  return count;
}

// A greyed button keeps its words readable (faint text on the raised grey, not the accent's dark
// text, which vanishes there) and its icon greys with them instead of staying lit.
TEST_F(Kit, AGreyedButtonGreysItsWordsAndIconReadably) {
  QPushButton button(QStringLiteral("Nominate Guardians"));
  Theme::setRole(&button, ButtonRole::primary);
  button.setEnabled(false);
  button.resize(260, 48);
  button.show();
  QApplication::processEvents();
  EXPECT_GT(pixelsNear(button.grab().toImage(), colors::textFaint), 40);

  if (!Theme::iconsAvailable()) GTEST_SKIP() << "no icon font on this machine";
  QPushButton icon;
  icon.setIcon(Theme::icon(QStringLiteral("backspace"), 24, colors::text));
  icon.setIconSize(QSize(24, 24));
  Theme::setRole(&icon, ButtonRole::text);
  icon.resize(60, 48);
  icon.show();
  QApplication::processEvents();
  ASSERT_GT(pixelsNear(icon.grab().toImage(), colors::text), 10);
  icon.setEnabled(false);
  QApplication::processEvents();
  const QImage greyed = icon.grab().toImage();
  EXPECT_EQ(pixelsNear(greyed, colors::text), 0);
  EXPECT_GT(pixelsNear(greyed, colors::textFaint), 10);
}

}  // namespace
}  // namespace mox::ui
