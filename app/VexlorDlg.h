// The main window: HEX file field, status list, progress bar, command buttons and the status bar
// with the settings summary. It shows what the download sequences report and forwards its
// commands to them.
#pragma once

#include "resources/DialogBuilder.h"
#include "sequences/Sequences.h"

#include <QDialog>
#include <QIcon>
#include <QString>

#include <array>
#include <functional>

class CAppData;
class CColorListBox;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QStatusBar;

namespace quill::res {
class FileChooser;
}

// What a test may put in place of the window's outside world.
struct VexlorDlgSeams {
    quill::res::FileChooser* fileChooser = nullptr; // nullptr: the system's file dialog
    // Assigns the start values, derives the paths and loads the settings file.
    std::function<void(CAppData&)> startUp;
    // Runs the configuration sheet modally over `parent`.
    std::function<void(QWidget* parent)> configure;
};

class CVexlorDlg : public QDialog, public quill::SequenceView {
    Q_OBJECT
  public:
    static constexpr int kStatusPanes = 7;
    static constexpr std::array<int, kStatusPanes> kPaneIds{101, 102, 103, 104, 105, 106, 107};
    static constexpr std::array<int, kStatusPanes> kPaneWidths{80, 60, 50, 115, 80, 80, 80};
    static constexpr int kAboutCommand = 16;
    static constexpr int kOriginalBaseX = 6;

    explicit CVexlorDlg(CAppData& data, VexlorDlgSeams seams = {}, QWidget* parent = nullptr);
    ~CVexlorDlg() override;

    quill::DownloadSequences& Sequences() { return m_Sequences; }
    QWidget* Control(int id) const { return m_Built.Control(id); }
    // Width of a status pane in pixels for the dialog's font.
    int PaneWidth(int index) const;
    QLabel* Pane(int index) const { return m_Panes.at(static_cast<size_t>(index)); }
    QStatusBar* StatusBar() const { return m_StatusBar; }
    CColorListBox* StatusList() const { return m_StatusList; }

    void RefreshSummary() { m_Sequences.RefreshSummary(); }

    // Command handlers.
    void ConnectTarget() { m_Sequences.ConnectTarget(); }
    void DownloadImage() { m_Sequences.DownloadImage(); }
    void ResetTarget() { m_Sequences.ResetTarget(); }
    void ReadTargetIdentifier() { m_Sequences.ReadTargetIdentifier(); }
    void ChooseHexFile();
    void ExitProgram();
    void OpenConfiguration();

    // A function key's command: runs only when its button is enabled, no command is under way
    // and no other modal window stands over this one. Returns whether it ran.
    bool RunCommandFromKey(int command);

    // The context menu with the about entry first (the system menu's stand-in).
    QMenu* BuildContextMenu(QWidget* parent);
    // The system-command handler: the about entry opens the about box.
    void SystemCommand(int command);

    // quill::SequenceView
    void AddStatusLine(std::string_view text, quill::LineKind kind) override;
    void ClearStatusList() override;
    void Repaint() override;
    std::vector<int> ButtonIds() const override;
    bool IsButtonEnabled(int id) const override;
    void EnableButton(int id, bool enabled) override;
    std::string ButtonText(int id) const override;
    void SetButtonText(int id, std::string_view text) override;
    void SetProgressRange(int lower, int upper) override;
    void SetProgressPosition(int position) override;
    int ProgressLower() const override;
    int ProgressUpper() const override;
    int ProgressPosition() const override;
    void ShowSummary(const quill::SummaryPanes& panes) override;
    bool AskYesNo(std::string_view title, std::string_view text) override;
    void PumpEvents() override;

  public slots:
    void accept() override;
    void reject() override;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void OnInitDialog();
    void CreateStatusBar();
    void LayOutStatusBar();
    void ShowStartLines();
    void UpdateControls(); // copies the fields into the controls
    void TakeOverTypedFile();
    QPushButton* Button(int id) const;

    CAppData& m_Data;
    VexlorDlgSeams m_Seams;
    quill::res::BuiltDialog m_Built;
    quill::DownloadSequences m_Sequences;

    QProgressBar* m_Progress = nullptr;
    CColorListBox* m_StatusList = nullptr;
    QLineEdit* m_HexFileEdit = nullptr;
    QLineEdit* m_ChecksumEdit = nullptr;
    QString m_ChecksumText;
    QString m_HexFileText;
    QStatusBar* m_StatusBar = nullptr;
    std::array<QLabel*, kStatusPanes> m_Panes{};
    QIcon m_hIcon;
    QString m_AboutEntry;
    QSize m_TemplateSize;
    int m_ProgressLower = 0;
    int m_ProgressUpper = 100;
    int m_ProgressPosition = 0;
};
