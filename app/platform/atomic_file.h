#pragma once
// Replacing a file so that a crash at any moment leaves either the old file or the new one
// whole, never a mixture: the bytes go to a temporary file beside it, are flushed to disk, and
// the temporary file is renamed over the old one (the folder flushed too).

#include <QByteArray>
#include <QString>

#include <functional>

namespace mox::platform {

// The temporary file a replacement of `path` writes before its rename; one left behind by an
// interrupted replacement is overwritten by the next.
QString replacementPath(const QString& path);

// Throws std::runtime_error when a step fails; the old file is then untouched. `beforeRename`
// runs once the new bytes are on disk, just before the rename.
void replaceFileAtomically(const QString& path, const QByteArray& bytes,
                           const std::function<void()>& beforeRename = {});

}  // namespace mox::platform
