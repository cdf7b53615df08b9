// One dongle's tile: its slot, dongle, unit, state with its colour, the bar while it runs and what
// the operator does next.
#pragma once

#include "station/StationModel.h"

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <string>

class QProgressBar;

namespace quill::station {

// Text in `colour` (invalid: the style's own), by palette: the Windows build's Qt has no style
// sheets.
void SetTextColour(QWidget* widget, const QColor& colour);

inline QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

class StationTile : public QFrame {
    Q_OBJECT
  public:
    explicit StationTile(QWidget* parent = nullptr);
    void Show(const Slot& slot);

  private:
    QLabel* title_;
    QLabel* dongle_;
    QLabel* unit_;
    QLabel* state_;
    QProgressBar* bar_;
    QLabel* attempt_;
};

} // namespace quill::station
