// Typing what a MOX code carries: only the kind of text is checked, by its exact beginning.

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include "support/widget_test.h"
#include "ui_kit/modal_layer.h"
#include "ui_kit/notice.h"
#include "wallet/code_entry_screen.h"

namespace mox::screens {
namespace {

// Types one string per row into a fresh code entry page, presses Return and checks which of three
// things follows: the accepted signal with the trimmed text, a message under the field, or
// nothing. The rows show that the match is case sensitive and that what follows a known beginning
// is passed on as typed.
class CodeEntryTest : public mox::testing::WidgetFixture {};

TEST_F(CodeEntryTest, AcceptsTheThreeKindsTrimmedAndRefusesTheRest) {
  struct Row {
    const char* typed;
    const char* accepted;  // nullptr: refused under the field; "": nothing happens
  };
  const Row rows[] = {
      {"  MOX-0123456789ABCDEF \t", "MOX-0123456789ABCDEF"},
      {"moxreq://MOX-0123456789ABCDEF?amount=1", "moxreq://MOX-0123456789ABCDEF?amount=1"},
      {"moxlogin://site?session=1", "moxlogin://site?session=1"},
      {"mox-0123456789ABCDEF", nullptr},
      {"MOXREQ://MOX-1", nullptr},
      {"   ", ""},
  };
  for (const auto& row : rows) {
    QrScannerScreen screen;
    ui::setModalHost(&screen);
    screen.show();
    QStringList got;
    QObject::connect(&screen, &QrScannerScreen::accepted, [&](const QString& c) { got << c; });
    auto* field = screen.findChild<QLineEdit*>("code_entry_field");
    EXPECT_TRUE(field->hasFocus() || !screen.isActiveWindow());
    field->setText(QString::fromUtf8(row.typed));
    QTest::keyClick(field, Qt::Key_Return);
    // The null test comes first because a refused row has no string to look into. A row of blanks
    // carries "" and shares the branch below, where nothing may be emitted but no message is due
    // either.
    if (row.accepted && *row.accepted) {
      EXPECT_EQ(got, QStringList{QString::fromUtf8(row.accepted)}) << row.typed;
    } else {
      EXPECT_TRUE(got.isEmpty()) << row.typed;
      auto* error = screen.findChild<QLabel*>("code_entry_error");
      EXPECT_EQ(error->isVisible(), row.accepted == nullptr) << row.typed;
      EXPECT_EQ(ui::Notice::current(&screen), nullptr) << "no notice far from the field";
      if (error->isVisible()) {
        EXPECT_EQ(error->text(),
                  "Not a recognised MOX code (expects MOX-…, moxreq:// or moxlogin://)");
        EXPECT_GT(error->mapTo(&screen, QPoint()).y(), field->mapTo(&screen, QPoint()).y());
        // The key reaches the field as a user's edit would, so the message must go before Return
        // is pressed again.
        QTest::keyClick(field, Qt::Key_X);
        EXPECT_FALSE(error->isVisible()) << "editing the text clears the message";
      }
    }
  }
}

}  // namespace
}  // namespace mox::screens
