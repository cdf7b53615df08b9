// The station window: the locked firmware line, a tile per dongle, the scan field, Start (F7) and
// Abort (Esc), the shift's counts and its last results. The tiles draw the model; the batch's
// children feed it.
#pragma once

#include "station/Arguments.h"
#include "station/Firmware.h"
#include "station/Runner.h"
#include "station/StationModel.h"
#include "station/StationTile.h"

#include <QLabel>
#include <QWidget>

#include <memory>
#include <vector>

class CColorListBox;
class QCheckBox;
class QGridLayout;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSettings;
class QTimer;

namespace quill::station {

// What the window was started with, checked.
struct StationSetup {
    cli::Options options;    // as flash takes them; dongles "all" unless given
    std::string cli;         // the quillmark-cli beside the program
    std::string settingsIni; // the station's own settings (operator, scans, browse)
    std::string statesFile;  // QUILL_STATION_STATES: the tiles' states, rewritten on a change
};

class StationWindow : public QWidget {
    Q_OBJECT
  public:
    explicit StationWindow(StationSetup setup, QWidget* parent = nullptr);
    ~StationWindow() override;

    StationModel& Model() { return model_; }
    void RefreshDongles();
    void TakeScan();
    void StartBatch();
    void AbortBatch();
    // The shift's list as text: all lines or the selected ones; stamped as a saved log is.
    QString ResultsText(bool onlySelected, bool stamped) const;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void Poll();
    void Redraw();
    void RedrawShift();
    void WriteStates();
    void ShowFirmware();
    void Browse();
    void Say(const QString& text, bool problem);
    void SayBatchDone();
    void ResultsMenu(const QPoint& at);

    StationSetup setup_;
    StationModel model_;
    Runner runner_;
    FirmwareFacts firmware_;
    std::unique_ptr<QSettings> settings_;
    QLabel* firmwareLine_;
    QPushButton* browse_;
    QLineEdit* operator_;
    QLineEdit* scan_;
    QCheckBox* scans_;
    QPushButton* start_;
    QPushButton* abort_;
    QLabel* message_;
    QWidget* tilesArea_;
    QGridLayout* grid_;
    std::vector<StationTile*> tiles_;
    QLabel* shift_;
    CColorListBox* results_;
    QTimer* poll_;
    QTimer* dongles_;
    uint64_t shown_ = 0; // the model's results the list shows
    QString lastStates_;
    QString batch_;
};

} // namespace quill::station
