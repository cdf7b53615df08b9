// The application object: loads the keyboard table, runs the main window and hands its result
// back as the exit code.
#pragma once

#include "app/VexlorDlg.h"
#include "resources/Keys.h"

#include <QObject>

class QEvent;

class CVexlorApp : public QObject {
    Q_OBJECT
  public:
    static constexpr int kConfirmed = 1;
    static constexpr int kCancelled = 2;

    explicit CVexlorApp(VexlorDlgSeams seams = {});
    ~CVexlorApp() override;

    // Runs the main window until it ends; returns false as the original does, so the process ends.
    bool InitInstance();
    int ExitInstance() const { return m_DialogResult; }

    // Takes keyboard table 142; false leaves the function keys without effect.
    bool LoadKeyTable();
    // The window the function keys act on (InitInstance sets it; tests may set their own).
    void SetMainWindow(CVexlorDlg* window) { m_pMainWnd = window; }

    // A function key meant for the main window runs its command; true when the key is used up.
    bool ProcessMessageFilter(QObject* target, QEvent* event);

    const decltype(quill::res::kKeyBindings)* m_hAccel = nullptr;
    int m_DialogResult = 0;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    VexlorDlgSeams m_Seams;
    CVexlorDlg* m_pMainWnd = nullptr;
    bool m_FilterInstalled = false;
};
