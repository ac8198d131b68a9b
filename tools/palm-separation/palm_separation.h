#pragma once
// The separation measurement behind the palm thresholds: generated palms photographed several
// ways, and pictures that are not palms, each scanned as the app scans (burst selection of one
// upright frame, then the template), compared pairwise. Shared by the palm-separation tool,
// which prints it, and the test that holds the thresholds to it.

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "palm_fixtures.h"

namespace mox::tools {

struct Scan {
  std::vector<double> embedding;
  int creaseCount = 0;
};
Scan scanPhoto(const QByteArray& photo);

// The photographs of each palm: "base" first, then what a second scan of the hand changes.
std::vector<std::pair<std::string, PhotoVariant>> palmPhotoVariants();

struct Summary {
  double min = 0, median = 0, max = 0;
  std::size_t count = 0;
};
Summary summarise(std::vector<double> values);

// Rows: "same palm", "same palm: <variant>" (base against that photograph), then the pairs that
// must not match: "other palm", "texture", "flat", "noise".
using SimilarityRows = std::map<std::string, std::vector<double>>;
inline const std::vector<std::string> kCrossClassRows = {"other palm", "texture", "flat", "noise"};

struct Separation {
  SimilarityRows plain;                                     // the cosine of the templates
  SimilarityRows centred;                                   // mox::biometrics::palmSimilarity
  std::map<std::string, std::vector<double>> creaseCounts;  // "palm", "texture", "flat", "noise"
  std::vector<std::vector<double>> baseTemplates;           // one per palm, in seed order
};

// `palms` palms from `firstSeed` on; `textures` is the folder of brick.png, grass.png and
// gravel.png. Scans run on the thread pool.
Separation measureSeparation(int palms, std::uint32_t firstSeed, const QString& textures);

// The highest similarity of any pair that must not match.
double crossClassMax(const SimilarityRows& rows);

}  // namespace mox::tools
