#pragma once
// The blueprint: a read-only page that explains the network's principles in plain language,
// in nine titled sections, opened from the profile.

#include <QWidget>

#include <span>

namespace mox::screens {

class BlueprintViewerScreen : public QWidget {
  Q_OBJECT
 public:
  struct Section {
    const char* title;
    const char* body;
  };
  static std::span<const Section> sections();
  static const char* const kIntroduction;
  static const char* const kClosing;

  explicit BlueprintViewerScreen(QWidget* parent = nullptr);

 Q_SIGNALS:
  void backRequested();
};

}  // namespace mox::screens
