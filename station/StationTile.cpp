#include "station/StationTile.h"

#include "records/Outcomes.h"

#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>

namespace quill::station {
namespace {

// What the operator does next with the unit in this slot.
QString NextStep(const Slot& s, bool scans) {
    switch (s.state) {
    case SlotState::Idle:
        return !s.present ? QStringLiteral("Plug the dongle in again")
               : scans    ? QStringLiteral("Put a unit in and scan it")
                          : QStringLiteral("Put a unit in");
    case SlotState::Ready:
        return QStringLiteral("Press F7 to start");
    case SlotState::Running:
        return QStringLiteral("Keep the unit in place");
    case SlotState::Passed:
        return QStringLiteral("Take the unit out");
    case SlotState::Failed:
        if (s.runId.empty()) {
            return QStringLiteral("Not run: the station's setup was refused; call the line "
                                  "engineer");
        }
        return s.exitCode == records::kExitWrongTarget
                   ? QStringLiteral("Wrong unit: nothing erased; check the unit and its label")
                   : QStringLiteral("Put the unit aside as failed");
    case SlotState::FixtureFault:
        return s.present ? QStringLiteral("Fixture fault: check dongle and cable, flash again")
                         : QStringLiteral("Dongle unplugged: plug it in, flash the unit again");
    case SlotState::Aborted:
        return QStringLiteral("Aborted: the unit is only partly programmed; flash it again");
    }
    return {};
}

QString StyleOf(SlotState state) {
    switch (state) {
    case SlotState::Passed:
        return QStringLiteral("background:#2e7d32;color:white;");
    case SlotState::Failed:
        return QStringLiteral("background:#c62828;color:white;");
    case SlotState::FixtureFault:
        return QStringLiteral("background:#ffa000;color:black;");
    case SlotState::Aborted:
        return QStringLiteral("background:#757575;color:white;");
    case SlotState::Running:
        return QStringLiteral("background:#1565c0;color:white;");
    default:
        return QStringLiteral("background:#e0e0e0;color:black;");
    }
}

} // namespace

StationTile::StationTile(QWidget* parent) : QWidget(parent) {
    setAutoFillBackground(true);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(8, 6, 8, 6);
    title_ = new QLabel(this);
    QFont big = title_->font();
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.3);
    title_->setFont(big);
    dongle_ = new QLabel(this);
    unit_ = new QLabel(this);
    state_ = new QLabel(this);
    state_->setObjectName(QStringLiteral("state"));
    state_->setFont(big);
    state_->setMargin(4);
    state_->setWordWrap(true);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    attempt_ = new QLabel(this);
    attempt_->setWordWrap(true);
    for (QWidget* w :
         std::initializer_list<QWidget*>{title_, dongle_, unit_, state_, bar_, attempt_}) {
        box->addWidget(w);
    }
    box->addStretch(1); // a tall tile keeps its lines together at the top
    setStyleSheet(QStringLiteral("StationTile{border:1px solid #9e9e9e;}"));
}

void StationTile::Show(const Slot& s) {
    title_->setText(QStringLiteral("Slot %1").arg(s.number));
    dongle_->setText(QStringLiteral("Dongle %1 at %2%3")
                         .arg(FromUtf8(s.dongle.serial), FromUtf8(s.dongle.port),
                              s.present ? QString() : QStringLiteral(" (unplugged)")));
    const QString unit = FromUtf8(s.UnitShown());
    unit_->setText(QStringLiteral("Unit %1").arg(unit.isEmpty() ? QStringLiteral("-") : unit));
    // Running, the bar carries the pages and the time left.
    state_->setText(s.state == SlotState::Running
                        ? (s.phase.empty() ? QStringLiteral("starting") : FromUtf8(s.phase))
                        : FromUtf8(StateLine(s)));
    state_->setStyleSheet(StyleOf(s.state));
    state_->setProperty("state", QString::fromLatin1(StateName(s.state).data()));
    bar_->setVisible(s.state == SlotState::Running);
    bar_->setValue(std::max(s.percent, 0));
    QString figures = s.pages > 0 ? QStringLiteral("page %1 of %2").arg(s.page).arg(s.pages)
                                  : QStringLiteral("%p%");
    if (s.secondsLeft >= 0) {
        figures += QStringLiteral(", %1:%2 left")
                       .arg(s.secondsLeft / 60)
                       .arg(s.secondsLeft % 60, 2, 10, QLatin1Char('0'));
    }
    bar_->setFormat(figures);
    QString line = NextStep(s, true);
    if (s.attempt > 0) {
        line = QStringLiteral("Attempt %1. %2").arg(s.attempt).arg(line);
    }
    if (!s.message.empty() && s.state != SlotState::Passed && s.state != SlotState::Running) {
        setToolTip(FromUtf8(s.message));
    } else {
        setToolTip({});
    }
    attempt_->setText(line);
}

} // namespace quill::station
