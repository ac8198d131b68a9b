#pragma once
// The neural models the app ships beside its executable (assets/models/, put there by
// scripts/fetch-models). Each is checked against its known SHA-256 before it is loaded: a
// missing, different or unreadable file is no model, and the feature that needs it reports
// nothing found.
//
// The models a run of the app loaded, and the folder it reads them from, belong to the owner of
// the services' state (AppRuntime): they go with it.

#include <QString>

#include <memory>

#include "nn/model.h"
#include "platform/lifeline.h"
#include "platform/owned_state.h"

namespace mox::sdk {
namespace model_files_detail {
struct State;
}  // namespace model_files_detail
}  // namespace mox::sdk

extern template class mox::platform::Owned<mox::sdk::model_files_detail::State>;

namespace mox::sdk {

// The models the face and palm engines loaded (the event loop's thread only). A job on another
// thread keeps its own reference to the model it runs, so a model replaced meanwhile stays
// alive until the job ends.
struct LoadedModels {
  std::shared_ptr<nn::Model> faceDetector;
  std::shared_ptr<nn::Model> faceEmbedder;
  std::shared_ptr<nn::Model> palmDetector;
  bool palmDetectorTried = false;  // a missing palm model is reported once
  // Loads that finished after the services ended keep nothing.
  platform::Lifeline lifeline;
};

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

  using Instance = platform::Owned<model_files_detail::State>;

  ModelFiles() = delete;

  // <folder of the executable>/assets/models, unless another folder was chosen.
  static QString defaultFolder();
  static QString folder();
  static void useFolder(const QString& folder);  // empty: back to the default

  // The loaded model, or nullptr with the reason in *error. Any thread.
  static std::shared_ptr<nn::Model> load(const QString& folder, const ModelFile& file,
                                         QString* error);

  static LoadedModels& loaded();
};

}  // namespace mox::sdk
