/*
 * Finds, verifies and loads model files, and holds the state that the engines share: the chosen
 * folder and the loaded models. folder and loaded read that state through Instance::current(),
 * while load works only from its arguments, which lets it run on another thread. load does not
 * store its result; the caller puts it in a slot.
 */
#include "biometrics/model_files.h"

#include <QCoreApplication>
#include <QFile>

#include "common/crypto/crypto.h"
#include "nn/tflite_model.h"
#include "platform/owned_state_impl.h"

namespace mox::sdk::model_files_detail {
struct State {
  QString folder;  // empty: the default
  LoadedModels loaded;
};
}  // namespace mox::sdk::model_files_detail

// State is complete only in this source file, so the template is instantiated here to match the
// header's extern declaration.
template class mox::platform::Owned<mox::sdk::model_files_detail::State>;

namespace mox::sdk {

QString ModelFiles::defaultFolder() {
  return QCoreApplication::applicationDirPath() + QStringLiteral("/assets/models");
}

QString ModelFiles::folder() {
  const QString& chosen = Instance::current().folder;
  return chosen.isEmpty() ? defaultFolder() : chosen;
}

void ModelFiles::useFolder(const QString& folder) {
  Instance::current().folder = folder;
}

LoadedModels& ModelFiles::loaded() {
  return Instance::current().loaded;
}

std::shared_ptr<nn::Model> ModelFiles::load(const QString& folder, const ModelFile& file,
                                            QString* error) {
  const QString path = folder + QLatin1Char('/') + QLatin1String(file.name);
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) {
    *error = path + QStringLiteral(" is missing (scripts/fetch-models installs it)");
    return nullptr;
  }
  // The hash and the parser get the same bytes in memory, so a file replaced on disk after this
  // read cannot slip past the check.
  const QByteArray bytes = f.readAll();
  const std::span<const std::uint8_t> view(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           static_cast<std::size_t>(bytes.size()));
  const std::string sha = crypto::sha256Hex(view);
  if (sha != file.sha256) {
    *error = path + QStringLiteral(" is not the expected file (SHA-256 ") +
             QString::fromStdString(sha) + QStringLiteral(")");
    return nullptr;
  }
  try {
    return nn::TfliteModel::load(view);
  } catch (const nn::ModelError& e) {
    *error = path + QStringLiteral(": ") + QString::fromUtf8(e.what());
    return nullptr;
  }
}

}  // namespace mox::sdk
