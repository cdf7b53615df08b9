// The main window: HEX file field, status list, progress bar, command buttons and the status bar
// with the settings summary. It shows what the download sequences report and forwards its
// commands to them.
#pragma once

#include "app/OutboxForwarder.h"
#include "resources/DialogBuilder.h"
#include "sequences/Sequences.h"

#include <QDialog>
#include <QIcon>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class CAppData;
class VexlorRunFront;
namespace quill {
namespace records {
struct Delivery;
}
namespace runs {
struct Recipe;
struct RunSetup;
} // namespace runs
} // namespace quill
class CColorListBox;
class QDragEnterEvent;
class QDropEvent;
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
    friend class VexlorRunFront; // the run procedure's view of the window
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
    // Whether a recorded run is still on its way to the line's server.
    bool Forwarding() const { return m_Forwarder.Busy(); }

    // Command handlers. Each step ends with the typed path taken over and the focus on the
    // button of the natural next step.
    void ConnectTarget();
    void DownloadImage();
    void ResetTarget() { RunStep(&quill::DownloadSequences::ResetTarget); }
    void ReadTargetIdentifier() { RunStep(&quill::DownloadSequences::ReadTargetIdentifier); }
    void ChooseHexFile();
    // Makes `path` the HEX file, as Browse does; refused while a step runs.
    bool SetHexFile(const QString& path);
    void ExitProgram();
    void OpenConfiguration();

    // A function key's command: runs only when its button is enabled, no command is under way
    // and no other modal window stands over this one. Returns whether it ran.
    bool RunCommandFromKey(int command);

    // The context menu with the about entry first (the system menu's stand-in), then the
    // status list's entries.
    QMenu* BuildContextMenu(QWidget* parent);
    // The status list as text, one line each; with time stamps as "Save log..." writes it.
    QString StatusListText(bool onlySelected, bool stamped) const;
    // Writes the stamped status list to `path`; false (and nothing half-written kept) on failure.
    bool SaveLog(const QString& path);
    void SaveLogAs();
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
    void SetProgressText(std::string_view text) override;
    int ProgressLower() const override;
    int ProgressUpper() const override;
    int ProgressPosition() const override;
    void ShowSummary(const quill::SummaryPanes& panes) override;
    bool AskYesNo(std::string_view title, std::string_view text) override;
    void PumpEvents() override;
    void StepBegins(quill::Step step) override;
    void PageProgressShown(const quill::PageFigures& figures) override;

  public slots:
    void accept() override;
    void reject() override;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void OnInitDialog();
    void CreateStatusBar();
    void LayOutStatusBar();
    void ShowStartLines();
    void UpdateControls(); // copies the fields into the controls
    void TakeOverTypedFile();
    quill::SequenceResult RunStep(quill::SequenceResult (quill::DownloadSequences::*step)());
    quill::SequenceResult RunStep(const std::function<quill::SequenceResult()>& step);
    void FocusNextStep();
    void LayOutControls();
    void ShowMenuAt(QWidget* widget, const QPoint& globalPos);
    QPushButton* Button(int id) const;
    // A line about the run record, in the error colour.
    void ShowRecordLine(const std::string& line);
    // A forward's warning: runs left in the outbox are a short plain line, the rest its tooltip.
    void ShowForwardWarning(const quill::ForwardWarning& warning);
    // A plain line right under the last error line of the step that just ended (at the end when
    // it showed none), so what the red line means is read with it.
    void ExplainError(const std::string& latin1);
    // The window's own line under a download's failure, when the library's says too little.
    void ExplainDownload(const quill::SequenceResult& result);
    // The target is not the one the downloads are for: a red line and a box.
    void ShowTargetRefusal(const std::string& why);
    // The recipe the file field names, read now; nullptr when the file is no recipe, or with
    // `error` when it is one the window cannot follow.
    std::unique_ptr<quill::runs::Recipe> RunRecipe(std::string* error) const;
    // The checksum line: the recipe's choice when the file is one that makes it, else the
    // settings'.
    QString ChecksumLine() const;
    // The setup of the window's runs: its settings with the environment's overrides, and what
    // `recipe` (nullptr: none) fixes.
    quill::runs::RunSetup RunSetup(const quill::runs::Recipe* recipe) const;
    // Why a run does not start or stops, as a red line.
    void ShowRefusal(const std::string& why);
    // A recorded run's way to the line's servers, off the window's thread.
    void Forward(const quill::records::Delivery& delivery, const std::string& outbox);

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
    QSize m_DefaultSize; // the template's client area and the status bar
    // Every control's place at the default size; the extra room of a larger window goes to the
    // status list.
    std::vector<std::pair<QWidget*, QRect>> m_DefaultPlaces;
    int m_ProgressLower = 0;
    int m_ProgressUpper = 100;
    int m_ProgressPosition = 0;
    int m_LastErrorRow = -1;          // of the step under way, or the one that ended last
    quill::Step m_Phase{};            // the step under way, as the sequences began it
    quill::PageFigures m_PageFigures; // the bar's last count in that step
    // Last, so it goes first: a forward's warning never reaches a half-gone window.
    quill::OutboxForwarder m_Forwarder{
        [this](const quill::ForwardWarning& warning) { ShowForwardWarning(warning); }};
};
