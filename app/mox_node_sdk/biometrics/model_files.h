#pragma once
// The neural models the app ships beside its executable (assets/models/, put there by
// scripts/fetch-models). Each is checked against its known SHA-256 before it is loaded: a
// missing, different or unreadable file is no model, and the feature that needs it reports
// nothing found.

#include <QString>

#include <memory>

#include "nn/model.h"

namespace mox::sdk {

struct ModelFile {
  const char* name;
  const char* sha256;
};

class ModelFiles {
 public:
  static constexpr ModelFile kFaceDetector{
      "blazeface_short.tflite", "3bc182eb9f33925d9e58b5c8d59308a760f4adea8f282370e428c51212c26633"};
  static constexpr ModelFile kFaceEmbedder{
      "mobilefacenet.tflite", "d8ba40c0127fb8ca9917e8fddc79bbbda063657bc92a496d34da0bc8a760443b"};
  static constexpr ModelFile kPalmDetector{
      "palm_detection_full.tflite",
      "2f25e740121983f68ffc05f99991d524dc0ea812134f6316a26125816941ee85"};

  ModelFiles() = delete;

  // <folder of the executable>/assets/models, unless tests chose another folder.
  static QString folder();
  static void setFolderForTests(const QString& folder);  // empty: back to the default

  // The loaded model, or nullptr with the reason in *error.
  static std::shared_ptr<nn::Model> load(const ModelFile& file, QString* error);
};

}  // namespace mox::sdk
