#pragma once
// Reading a MOX code for the send page. A camera would decode the code it sees; this computer has
// none, so the desktop's reader is the code entry page, where the citizen types or pastes what
// the code carries. Whichever reads it hands back the text, or nothing when the citizen gave up.

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace mox::screens {

class QrScanner {
 public:
  using Done = std::function<void(const std::optional<QString>& code)>;
  virtual ~QrScanner() = default;
  // Reads one code over the page that holds `from`; `done` runs once, on the UI thread.
  virtual void scan(QWidget* from, Done done) = 0;
};

// The desktop's reader: pushes the code entry page onto the page stack of `from` and hands back
// what it accepted (nothing when the citizen goes back).
class CodeEntryScanner : public QrScanner {
 public:
  void scan(QWidget* from, Done done) override;
};

// A reader that yields a fixed code, for screenshots and tests (nothing: the citizen gave up).
class FixedCodeScanner : public QrScanner {
 public:
  explicit FixedCodeScanner(std::optional<QString> code) : _code(std::move(code)) {}
  void scan(QWidget* from, Done done) override;
  void setCode(std::optional<QString> code) { _code = std::move(code); }
  int scans() const { return _scans; }

 private:
  std::optional<QString> _code;
  int _scans = 0;
};

}  // namespace mox::screens
