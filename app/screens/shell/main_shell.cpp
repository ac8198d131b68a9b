#include "shell/main_shell.h"

#include <QLabel>
#include <QVBoxLayout>

#include "platform/preferences.h"
#include "relay/relay_connector.h"
#include "ui_kit/brand_mark.h"
#include "ui_kit/format.h"
#include "ui_kit/surfaces.h"
#include "ui_kit/theme/theme.h"

namespace mox::screens {

using namespace mox::ui;

namespace {
MainShell* gLive = nullptr;
}

MainShell::MainShell(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("main_shell"));
  gLive = this;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(space::lg, space::xl, space::lg, space::lg);
  column->setSpacing(space::md);

  auto* header = new QHBoxLayout;
  header->setSpacing(space::sm);
  header->addWidget(new BrandMark(40, false, this));
  auto* title = new QLabel(QStringLiteral("MOX Node"), this);
  Theme::setRole(title, TextRole::title);
  header->addWidget(title, 1);
  _connection = new Chip(QString(), colors::gold, this);
  _connection->setObjectName(QStringLiteral("shell_connection"));
  header->addWidget(_connection);
  column->addLayout(header);

  auto* card = new Card(this);
  auto* caption = new QLabel(QStringLiteral("Your Quendal ID"), card);
  Theme::setRole(caption, TextRole::caption);
  _id = new QLabel(card);
  _id->setObjectName(QStringLiteral("shell_id"));
  _id->setTextFormat(Qt::PlainText);
  _id->setFont(Theme::monoFont(type::bodyLarge));
  _id->setTextInteractionFlags(Qt::TextSelectableByMouse);
  card->body()->addWidget(caption);
  card->body()->addWidget(_id);
  column->addWidget(card);

  auto* note = new QLabel(
      QStringLiteral("Your wallet, messages and node screens are on their way. This window "
                     "keeps your connection to the MOX network open meanwhile."),
      this);
  note->setWordWrap(true);
  Theme::setRole(note, TextRole::secondary);
  column->addWidget(note);
  column->addStretch(1);

  const QString id = platform::Preferences::getString(QStringLiteral("quendal_id"));
  _id->setText(id.isEmpty() ? QStringLiteral("—") : id);
  connect(&sdk::RelayConnector::streams(), &sdk::RelayStreams::relayConnected, this,
          &MainShell::refreshConnection);
  refreshConnection();
}

MainShell::~MainShell() {
  if (gLive == this) gLive = nullptr;
}

MainShell* MainShell::live() {
  return gLive;
}

void MainShell::restoreLastTab() {}

void MainShell::refreshConnection() {
  const bool connected = sdk::RelayConnector::isConnected();
  _connection->setText(connected ? QStringLiteral("Connected") : QStringLiteral("Offline"));
  _connection->setColor(connected ? colors::teal : colors::textFaint);
  _connection->adjustSize();
}

}  // namespace mox::screens
