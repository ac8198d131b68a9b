/*
 * Turns pictures into scans and scans into rows of similarities. The photographs are laid out palm
 * by palm in the order of the variant list, scanned in parallel, then compared in plain nested
 * loops that find each scan by its position. Both measures run over the same scans, so their rows
 * differ only by the measure. The two reducing functions work on finished rows.
 */
#include "palm_separation.h"

#include <QDir>
#include <QtConcurrent/QtConcurrent>

#include <algorithm>
#include <functional>
#include <numbers>

#include "biometrics/palm_embedder.h"
#include "biometrics/palm_image_engine.h"
#include "common/biometrics/palm_match.h"

namespace mox::tools {

using sdk::PalmEmbedder;
using sdk::PalmImageEngine;

// The burst holds a single photograph, and its chosen frame feeds the template, so the embedding
// and the crease count describe the same picture.
Scan scanPhoto(const QByteArray& photo) {
  const auto capture = PalmImageEngine::burstIsolate({{photo}, -std::numbers::pi / 2});
  return {PalmEmbedder::palmDnaIsolate({capture.jpegBytes}).embedding, capture.creaseCount};
}

// Resetting v before each further change keeps the differences from adding up. Each variant has
// its own noise seed, so no two photographs of a palm share their noise.
std::vector<std::pair<std::string, PhotoVariant>> palmPhotoVariants() {
  std::vector<std::pair<std::string, PhotoVariant>> out;
  out.push_back({"base", {}});
  PhotoVariant v;
  v.shiftX = 12, v.shiftY = -9, v.noiseSeed = 2;
  out.push_back({"shifted", v});
  v = {}, v.turnDegrees = 4, v.noiseSeed = 3;
  out.push_back({"turned +4", v});
  v = {}, v.turnDegrees = -3, v.shiftX = -6, v.noiseSeed = 4;
  out.push_back({"turned -3", v});
  v = {}, v.gain = 1.15, v.offset = 12, v.noiseSeed = 5;
  out.push_back({"brighter", v});
  v = {}, v.noiseSigma = 6, v.noiseSeed = 6;
  out.push_back({"noisier", v});
  v = {}, v.jpegQuality = 70, v.noiseSeed = 7;
  out.push_back({"jpeg q70", v});
  return out;
}

// Sorts its own copy. An even count takes the upper middle value: four values give index 2, the
// third. An empty list gives zeros, told from real zeros by count.
Summary summarise(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return {values.front(), values[values.size() / 2], values.back(), values.size()};
}

// Starts at -1, the lowest cosine. Missing or empty rows are skipped, as "other palm" is when only
// one palm was measured.
double crossClassMax(const SimilarityRows& rows) {
  double out = -1;
  for (const auto& row : kCrossClassRows) {
    if (auto it = rows.find(row); it != rows.end() && !it->second.empty()) {
      out = std::max(out, *std::max_element(it->second.begin(), it->second.end()));
    }
  }
  return out;
}

Separation measureSeparation(int palms, std::uint32_t firstSeed, const QString& textures) {
  const auto kinds = palmPhotoVariants();
  const std::size_t n = kinds.size();
  std::vector<QByteArray> photos;
  for (int p = 0; p < palms; ++p) {
    for (const auto& [name, variant] : kinds) photos.push_back(palmPhoto(firstSeed + p, variant));
  }
  std::map<std::string, std::vector<QByteArray>> others;
  for (const char* name : {"brick", "grass", "gravel"}) {
    others["texture"].push_back(texturePhoto(QDir(textures).filePath(QString(name) + ".png")));
  }
  others["flat"] = {flatPhoto(200, 150, 125), flatPhoto(128, 128, 128), flatPhoto(0, 0, 0)};
  others["noise"] = {noisePhoto(1), noisePhoto(2), noisePhoto(3)};

  auto scanAll = [](const std::vector<QByteArray>& list) {
    return QtConcurrent::blockingMapped<std::vector<Scan>>(list, scanPhoto);
  };
  const auto palmScans = scanAll(photos);
  std::map<std::string, std::vector<Scan>> otherScans;
  for (const auto& [kind, list] : others) otherScans[kind] = scanAll(list);

  Separation out;
  using Measure = std::function<double(const std::vector<double>&, const std::vector<double>&)>;
  const std::vector<std::pair<SimilarityRows*, Measure>> measures = {
      {&out.plain,
       [](const auto& a, const auto& b) { return PalmEmbedder::cosineSimilarity(a, b); }},
      {&out.centred,
       [](const auto& a, const auto& b) { return biometrics::palmSimilarity(a, b); }}};
  // Relies on blockingMapped keeping the input order. With seven variants, photograph 3 of palm 2
  // is at 2 × 7 + 3 = 17.
  auto at = [&](int palm, std::size_t photo) -> const std::vector<double>& {
    return palmScans[palm * n + photo].embedding;
  };
  for (const auto& [rows, measure] : measures) {
    for (int p = 0; p < palms; ++p) {
      for (std::size_t i = 0; i < n; ++i) {
        // Starting at i + 1 counts each pair once: seven photographs give 21 pairs a palm, while
        // two different palms give 7 × 7 = 49.
        for (std::size_t j = i + 1; j < n; ++j) {
          const double value = measure(at(p, i), at(p, j));
          (*rows)["same palm"].push_back(value);
          if (i == 0) (*rows)["same palm: " + kinds[j].first].push_back(value);
        }
        for (int q = p + 1; q < palms; ++q) {
          for (std::size_t j = 0; j < n; ++j)
            (*rows)["other palm"].push_back(measure(at(p, i), at(q, j)));
        }
        for (const auto& [kind, list] : otherScans) {
          for (const auto& other : list)
            (*rows)[kind].push_back(measure(at(p, i), other.embedding));
        }
      }
    }
  }
  for (const auto& s : palmScans) out.creaseCounts["palm"].push_back(s.creaseCount);
  for (const auto& [kind, list] : otherScans) {
    for (const auto& s : list) out.creaseCounts[kind].push_back(s.creaseCount);
  }
  for (int p = 0; p < palms; ++p) out.baseTemplates.push_back(at(p, 0));
  return out;
}

}  // namespace mox::tools
