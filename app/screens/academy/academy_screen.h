#pragma once
// The Academy tab: one scrolling page with the header (and the certified badge), then — once
// the certification status has answered, behind one progress indicator until then — the
// course cards (one per certification track, each opening the certification page), the
// community articles and the knowledge bank. "Write Article" stands in the header beside the
// refresh button. Pulling the page down, or F5, refreshes the status and the articles.
//
// On a wide window the articles and the knowledge-bank cards stand in two columns, read row by
// row; a knowledge-bank card with a diagram takes a row of its own with the diagram beside its
// text.

#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

#include "academy/academy_logic.h"
#include "platform/lifeline.h"

class QBoxLayout;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace mox::ui {
class BusyIndicator;
class PullToRefresh;
}  // namespace mox::ui

namespace mox::screens {

class FlowLayout;

class AcademyScreen : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kMaxContentWidth = 1160;
  // Content at least this wide shows two columns of cards.
  static constexpr int kTwoColumnsFrom = 880;

  // Takes `logic` and starts its loads.
  explicit AcademyScreen(AcademyLogic* logic, QWidget* parent = nullptr);

  AcademyLogic* logic() const { return _logic; }
  QScrollArea* scrollArea() const { return _scroll; }
  // Null when there is no citizen.
  QPushButton* writeButton() const { return _write; }
  int columns() const { return _columns; }

  // The publishing form over the tab (only with a citizen).
  void openPublishForm();
  // Fetches the article and shows it in the reader.
  void openArticle(const json::Json& listed);
  // What a course card opens: the certification page, pushed over the tab; the status is read
  // again when it closes.
  void setCertificationPage(std::function<QWidget*()> page) { _certificationPage = std::move(page); }
  void openCertification();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* _buildHeader();
  QWidget* _buildCourseCards();
  void _redrawCourses();
  QWidget* _buildArticles();
  QWidget* _buildKnowledgeBank();
  void _redrawStatus();
  void _showSections();
  void _redrawChips();
  void _redrawArticles();
  void _placeCards(QGridLayout* grid, const std::vector<QWidget*>& cards);
  void _placeKnowledge();
  void _fitWriteButton(int usable);
  QWidget* _host();
  QCoro::Task<void> _openArticle(json::Json article);

  AcademyLogic* _logic;
  QScrollArea* _scroll = nullptr;
  QWidget* _badge = nullptr;
  QWidget* _statusBusy = nullptr;
  QWidget* _sections = nullptr;
  // The sections wait to be shown until the page is (see _showSections).
  bool _sectionsPending = false;
  QGridLayout* _courseGrid = nullptr;
  std::function<QWidget*()> _certificationPage;
  QPushButton* _refresh = nullptr;
  ui::PullToRefresh* _pull = nullptr;
  ui::BusyIndicator* _articlesBusy = nullptr;
  FlowLayout* _chips = nullptr;
  QVBoxLayout* _articlesBody = nullptr;
  QGridLayout* _articleGrid = nullptr;
  QGridLayout* _knowledgeGrid = nullptr;
  std::vector<QWidget*> _articleCards;
  struct KnowledgeCard {
    QWidget* card;
    QBoxLayout* parts;  // the text and the diagram
    bool diagram;
  };
  std::vector<KnowledgeCard> _knowledgeCards;
  QPushButton* _write = nullptr;
  int _writeWideWidth = 0;  // the write button with its words
  int _columns = 1;
  platform::Lifeline _lifeline;  // last: ends before the logic, a child that QWidget frees
};

}  // namespace mox::screens
