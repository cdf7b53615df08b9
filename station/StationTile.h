// One dongle's tile: its slot, dongle, unit, state with its colour, the bar while it runs and what
// the operator does next.
#pragma once

#include "station/StationModel.h"

#include <QLabel>
#include <QString>
#include <QWidget>

#include <string>

class QProgressBar;

namespace quill::station {

inline QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

class StationTile : public QWidget {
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
