// The open-file dialog behind a seam, so window tests can answer it without a screen.
#pragma once

#include <QString>

#include <optional>

class QWidget;

namespace quill::res {

struct OpenFileRequest {
    QString title;
    QString filter;      // Qt's syntax, see TranslateFilter
    QString directory;   // initial folder, may be empty
    QString initialName; // initial file name, may be empty
};

class FileChooser {
  public:
    virtual ~FileChooser() = default;
    // The chosen file's full path, or nothing when the operator cancelled.
    virtual std::optional<QString> ChooseOpenFile(QWidget* parent,
                                                  const OpenFileRequest& request) = 0;
    // The path to save to (the file need not exist), or nothing when cancelled.
    virtual std::optional<QString> ChooseSaveFile(QWidget* parent,
                                                  const OpenFileRequest& request) = 0;
};

// The real one: QFileDialog, read-only box hidden.
FileChooser& SystemFileChooser();

// "Name|pattern|Name|pattern||" of the original dialogs into "Name (pattern);;Name (pattern)".
// "*.*" means every file there and becomes "*".
QString TranslateFilter(const char* filter);

} // namespace quill::res
