/*
 * Runs the configuration sheet around a pending copy of the settings and opens the help page in
 * the chosen browser. The pages edit the pending copy, which replaces the live values only after
 * OK. Help reads the live values, and F1 reaches it from the sheet's key handler or from a
 * shortcut installed on another window.
 */
#include "app/ConfigSheet.h"

#include "config/AppData.h"
#include "resources/FileChooser.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>

namespace quill::config {

void OpenConfiguration(CAppData& data, QWidget* parent, const ConfigSeams& seams) {
    // Must precede the sheet: the pages write only the fields the operator touches, and OK takes
    // over the rest as filled here.
    data.FillPending();
    CPConfig sheet(data, seams, parent);
    if (sheet.exec() == QDialog::Accepted) {
        // Taking over comes first so that the new values are the ones saved.
        data.TakeOverPending();
        data.SaveSettings();
    }
}

bool ShowHelp(const CAppData& data, const BrowserLauncher& launcher, QWidget* parent) {
    // The live values: a browser chosen in an open sheet counts only after OK.
    // The settings' paths are UTF-8 on every system.
    const QString program = QString::fromStdString(data.m_BrowserPath);
    // In the system's own separators: explorer.exe takes no '/' in a file name.
    const QStringList arguments{
        QDir::toNativeSeparators(QString::fromStdString(data.m_HelpPath + "/QL_P.html"))};
    // A supplied launcher is called even with an empty program; the default path treats that as a
    // failure. The file name travels as one list element, so spaces in it need no quoting.
    const bool started = launcher
                             ? launcher(program, arguments)
                             : !program.isEmpty() && QProcess::startDetached(program, arguments);
    if (!started) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Help"),
                        QStringLiteral("The browser could not be started:\n%1\n\nHelp file:\n%2\n\n"
                                       "Set the browser's full path on the General page of "
                                       "Configure.")
                            .arg(program.isEmpty() ? QStringLiteral("(none set)") : program,
                                 arguments.constFirst()),
                        QMessageBox::Ok, parent);
        box.exec();
    }
    return true;
}

void InstallHelpKey(QWidget* window, const CAppData& data, BrowserLauncher launcher) {
    // The window owns the shortcut. The handler keeps a reference to the data, which must
    // therefore outlive the window, but holds its own launcher.
    auto* key = new QShortcut(QKeySequence(Qt::Key_F1), window);
    key->setContext(Qt::WindowShortcut);
    QObject::connect(
        key, &QShortcut::activated, window,
        [window, &data, launcher = std::move(launcher)] { ShowHelp(data, launcher, window); });
}

} // namespace quill::config

// The pages keep references to the data and the file chooser, so both must outlive the sheet. The
// seams are copied, which keeps the launcher valid for F1.
CPConfig::CPConfig(CAppData& data, const quill::config::ConfigSeams& seams, QWidget* parent)
    : QDialog(parent), m_Data(data), m_Seams(seams),
      m_General(data, seams.fileChooser != nullptr ? *seams.fileChooser
                                                   : quill::res::SystemFileChooser()),
      m_Checksum(data) {
    setWindowTitle(QStringLiteral("Configure"));
    setFont(m_General.font());

    m_Tabs = new QTabWidget(this);
    // The tab widget becomes the parent of both pages, though they are members. Being destroyed
    // first, they leave that parent before it deletes its children, so neither is deleted twice.
    m_Tabs->addTab(&m_General, m_General.windowTitle());
    m_Tabs->addTab(&m_Checksum, m_Checksum.windowTitle());
    m_Tabs->setCurrentIndex(0);

    // OK and Cancel; no Apply. The Help button exists and is hidden at start.
    auto* buttons = new QDialogButtonBox(this);
    m_OkButton = buttons->addButton(QDialogButtonBox::Ok);
    m_CancelButton = buttons->addButton(QDialogButtonBox::Cancel);
    m_HelpButton = buttons->addButton(QDialogButtonBox::Help);
    m_HelpButton->setObjectName(quill::res::ControlObjectName(kIdHelpButton));
    m_HelpButton->setProperty(quill::res::kControlIdProperty, kIdHelpButton);
    m_OkButton->setObjectName(quill::res::ControlObjectName(QDialog::Accepted));
    // Cancel's control id is written out as 2 because QDialog::Rejected is 0; Accepted is 1 and
    // serves OK directly.
    m_CancelButton->setObjectName(quill::res::ControlObjectName(2));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_Tabs);
    layout->addWidget(buttons);
    // Ties the dialog to the size its layout asks for, so the operator can't resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    OnInitDialog();
}

CPConfig::~CPConfig() = default;

void CPConfig::OnInitDialog() {
    m_HelpButton->hide();
}

void CPConfig::keyPressEvent(QKeyEvent* event) {
    // Only plain F1 opens help; with Shift or another modifier the key goes on to QDialog.
    if (event->key() == Qt::Key_F1 && event->modifiers() == Qt::NoModifier) {
        quill::config::ShowHelp(m_Data, m_Seams.launcher, this);
        return;
    }
    QDialog::keyPressEvent(event);
}
