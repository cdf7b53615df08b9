/*
 * Runs the main dialog modally and turns function keys into its commands. A filter on the whole
 * application sees key presses before the widgets do, and acts only while both key table and
 * window pointer are set. InitInstance clears the pointer before the dialog is destroyed.
 */
#include "app/VexlorApp.h"

#include "config/AppData.h"

#include <QApplication>
#include <QKeyEvent>

CVexlorApp::CVexlorApp(VexlorDlgSeams seams) : m_Seams(std::move(seams)) {}

CVexlorApp::~CVexlorApp() {
    // qApp is null once the QApplication is gone, leaving nothing to remove the filter from.
    if (m_FilterInstalled && qApp != nullptr) {
        qApp->removeEventFilter(this);
    }
}

bool CVexlorApp::LoadKeyTable() {
    m_hAccel = &quill::res::kKeyBindings;
    if (!m_FilterInstalled && qApp != nullptr) {
        qApp->installEventFilter(this);
        m_FilterInstalled = true;
    }
    return true;
}

bool CVexlorApp::InitInstance() {
    LoadKeyTable();
    {
        CVexlorDlg dialog(theAppData, m_Seams);
        m_pMainWnd = &dialog;
        const int result = dialog.exec();
        m_DialogResult = result == QDialog::Accepted ? kConfirmed : kCancelled;
        m_pMainWnd = nullptr;
    }
    return false;
}

bool CVexlorApp::eventFilter(QObject* watched, QEvent* event) {
    if (ProcessMessageFilter(watched, event)) {
        return true;
    }
    return QObject::eventFilter(watched, event);
}

bool CVexlorApp::ProcessMessageFilter(QObject* target, QEvent* event) {
    if (m_hAccel == nullptr || m_pMainWnd == nullptr || event->type() != QEvent::KeyPress) {
        return false;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) {
        return false;
    }
    auto* widget = qobject_cast<QWidget*>(target);
    if (widget == nullptr || widget->window() != m_pMainWnd) {
        return false; // keys of other windows (the sheet, a message box) stay theirs
    }
    for (const quill::res::KeyBinding& binding : *m_hAccel) {
        // Qt numbers the function keys consecutively: functionKey 5 gives Key_F1 + 4, which is
        // Key_F5.
        if (key->key() == Qt::Key_F1 + binding.functionKey - 1) {
            // A held key runs its command once; its repeats are still used up.
            if (!key->isAutoRepeat()) {
                m_pMainWnd->RunCommandFromKey(binding.command);
            }
            return true;
        }
    }
    return false;
}
