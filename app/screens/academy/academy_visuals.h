#pragma once
// The small drawn diagrams under some knowledge-bank entries, in two registries answering text
// keys: AcademyVisuals for the general ones (identity, fees, decentralisation, website sign-in,
// supply, home nodes, operator income) and AcademyOperatorVisuals for the node operator's
// setup guides. Each returns a new titled frame holding the diagram for a key it knows, and
// nothing otherwise; keys are compared exactly and no key belongs to both.
//
// Colours carry meaning in every diagram: green what works or what the citizen gets, gold the
// highlight, red a warning or a single point of failure, blue information and the alternative
// path.
//
// General diagrams are rows read left to right and scroll sideways in a narrow card (the
// sign-in flow's rows shrink a little first); operator diagrams are columns at the card's
// width.

#include <QStringList>
#include <QWidget>

namespace mox::screens {

class AcademyVisuals {
 public:
  AcademyVisuals() = delete;
  // The framed diagram, or nullptr.
  static QWidget* byKey(const QString& key, QWidget* parent = nullptr);
  static QStringList keys();
};

class AcademyOperatorVisuals {
 public:
  AcademyOperatorVisuals() = delete;
  static QWidget* byKey(const QString& key, QWidget* parent = nullptr);
  static QStringList keys();
};

}  // namespace mox::screens
