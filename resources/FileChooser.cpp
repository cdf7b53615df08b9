/*
 * Asks the user for a file through Qt's modal dialog; opening and saving share one routine and
 * differ only in the mode handed to it. A request's filter must already be in Qt's syntax, which
 * TranslateFilter makes from the bar-separated form.
 */
#include "resources/FileChooser.h"

#include <QDir>
#include <QFileDialog>
#include <QStringList>

namespace quill::res {
namespace {

class QtFileChooser : public FileChooser {
  public:
    std::optional<QString> ChooseOpenFile(QWidget* parent,
                                          const OpenFileRequest& request) override {
        return Run(parent, request, QFileDialog::AcceptOpen);
    }

    std::optional<QString> ChooseSaveFile(QWidget* parent,
                                          const OpenFileRequest& request) override {
        return Run(parent, request, QFileDialog::AcceptSave);
    }

  private:
    static std::optional<QString> Run(QWidget* parent, const OpenFileRequest& request,
                                      QFileDialog::AcceptMode mode) {
        QFileDialog dialog(parent, request.title, request.directory, request.filter);
        // Opening demands a file that exists; saving also accepts a new name.
        dialog.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile
                                                           : QFileDialog::AnyFile);
        dialog.setAcceptMode(mode);
        dialog.setOption(QFileDialog::ReadOnly, false);
        if (!request.initialName.isEmpty()) {
            dialog.selectFile(request.initialName);
        }
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
            return std::nullopt;
        }
        return QDir::toNativeSeparators(dialog.selectedFiles().constFirst());
    }
};

} // namespace

FileChooser& SystemFileChooser() {
    // Built on the first call and shared by later ones; it keeps no state between dialogs.
    static QtFileChooser chooser;
    return chooser;
}

// "Hex|*.hex;*.h86|All|*.*||" becomes "Hex (*.hex *.h86);;All (*)": the parts are read in pairs,
// semicolons turn into spaces, and a last name without a pattern is dropped.
QString TranslateFilter(const char* filter) {
    const QStringList parts = QString::fromLatin1(filter).split(QLatin1Char('|'));
    QStringList entries;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty()) {
            break; // the closing "||"
        }
        QStringList patterns = parts[i + 1].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString& pattern : patterns) {
            pattern = pattern.trimmed();
            if (pattern == QLatin1String("*.*")) {
                pattern = QStringLiteral("*");
            }
        }
        entries.append(parts[i] + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) +
                       QLatin1Char(')'));
    }
    return entries.join(QStringLiteral(";;"));
}

} // namespace quill::res
