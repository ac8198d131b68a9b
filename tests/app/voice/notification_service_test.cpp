// System notifications through a recording notifier: nothing without one, the texts and ids of a
// message and a transfer, the preview cut, and a failing notifier logged and never raised.

#include <gtest/gtest.h>

#include "platform/diag.h"
#include "support/qt_coro_test.h"
#include "voice/mox_notification_service.h"
#include "voice/notifier.h"

namespace mox::sdk {
namespace {

using mox::testing::runTask;
using N = MoxNotificationService;

// A recording notifier takes the place of the system's, so the tests can run
// MoxNotificationService's static calls through runTask and read what would have been shown. The
// fixture's sink gathers the log lines alongside. Order matters in the second test: the silent
// case must run before initialise hands over the recorder, and failures are switched on last.
struct Recorder : Notifier {
  QCoro::Task<void> requestPermission() override {
    // Thrown inside a coroutine, the error is stored in the task and surfaces where the task is
    // awaited. A failed request is not counted.
    if (fail) throw std::runtime_error("denied");
    ++permissions;
    co_return;
  }
  QCoro::Task<void> show(int id, QString title, QString body) override {
    if (fail) throw std::runtime_error("no notification area");
    shown.push_back({id, title, body});
    co_return;
  }
  struct Shown {
    int id;
    QString title;
    QString body;
  };
  std::vector<Shown> shown;
  int permissions = 0;
  bool fail = false;
};

class NotificationServiceTest : public mox::testing::AppDataFixture {
 protected:
  void SetUp() override {
    AppDataFixture::SetUp();
    sink = std::make_unique<platform::ScopedDiagSink>([this](const QString& l) { lines << l; });
  }
  void TearDown() override {
    // Released before the base fixture takes the runtime down, so logging during that step no
    // longer reaches `lines`.
    sink.reset();
    AppDataFixture::TearDown();
  }
  QStringList lines;
  std::unique_ptr<platform::ScopedDiagSink> sink;
};

TEST_F(NotificationServiceTest, Texts) {
  EXPECT_EQ(N::_shortId("MOX-0123456789ABCD"), "MOX-0123456789ABCD");  // 18
  // Twenty characters are cut to the first ten and last six, while the eighteen above stay whole.
  EXPECT_EQ(N::_shortId("MOX-0123456789ABCDEF"), "MOX-012345…ABCDEF");
  EXPECT_EQ(N::_formatMox(1'000'000), "1.00");
  EXPECT_EQ(N::_formatMox(999'999), "0.999999");
  EXPECT_EQ(N::_notifId("A"), 65);
  EXPECT_EQ(N::_notifId("tx-42"), N::_notifId("tx-42"));
  // Long input would overflow a plain running sum or hash, and the id must still not turn
  // negative.
  EXPECT_GE(N::_notifId(QString(200, QChar(0xFFFF))), 0) << "stays within 31 bits";
}

TEST_F(NotificationServiceTest, ShowsOnlyOnceGivenANotifier) {
  runTask(N::showTransferReceived(5'000'000, "MOX-0123456789ABCDEF", "h1"));
  runTask(N::requestPermission());
  EXPECT_TRUE(lines.isEmpty()) << "without a notifier nothing happens, not even a log line";

  auto recorder = std::make_shared<Recorder>();
  N::initialise(recorder);
  runTask(N::requestPermission());
  runTask(N::showTransferReceived(500'000, "MOX-0123456789ABCDEF", "h1"));
  runTask(N::showMessageReceived("MOX-0123456789ABCDEF", QString(80, 'a')));
  // One character past the limit: 80 stay whole, 81 become 80 and an ellipsis.
  runTask(N::showMessageReceived("MOX-0123456789ABCDEF", QString(81, 'b')));
  EXPECT_EQ(recorder->permissions, 1);
  EXPECT_TRUE(lines.contains("[NOTIFY] Permission requested"));
  ASSERT_EQ(recorder->shown.size(), 3u);
  EXPECT_EQ(recorder->shown[0].title, "+0.500000 MOX Received");
  EXPECT_EQ(recorder->shown[0].body, "From MOX-012345…ABCDEF");
  EXPECT_EQ(recorder->shown[0].id, N::_notifId("h1"));
  EXPECT_EQ(recorder->shown[1].body, QString(80, 'a'));
  EXPECT_EQ(recorder->shown[2].body, QString(80, 'b') + "…");
  EXPECT_EQ(recorder->shown[1].id, recorder->shown[2].id) << "one sender, one id";

  // runTask rethrows whatever escapes a task, so merely getting past the next two calls shows that
  // the service kept the errors to itself.
  recorder->fail = true;
  runTask(N::showMessageReceived("MOX-A", "hi"));
  runTask(N::requestPermission());
  EXPECT_TRUE(lines.contains("[NOTIFY] showMessageReceived error: no notification area"));
  EXPECT_TRUE(lines.contains("[NOTIFY] Permission request error: denied"));
}

}  // namespace
}  // namespace mox::sdk
