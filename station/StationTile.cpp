/*
 * Draws one slot on a tile and words the operator's next step. The constructor makes the labels
 * and the bar once; each Show then rewrites them from the slot it is given, so the tile keeps no
 * copy of the slot. NextStep picks the instruction and ColoursOf the state line's colours, both
 * led by the slot's state. Colours go through palettes, so a background shows only on a widget
 * that fills its own.
 */
#include "station/StationTile.h"

#include "records/Outcomes.h"

#include <QApplication>
#include <QPalette>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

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
        // An empty run id is taken to mean that no run took place, so the setup is blamed and the
        // exit code is not looked at.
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
    // Each enumerator returns above; only a value outside the enum gets here.
    return {};
}

// The state line's background and text.
std::pair<QColor, QColor> ColoursOf(SlotState state) {
    switch (state) {
    case SlotState::Passed:
        return {QColor(0x2e, 0x7d, 0x32), Qt::white};
    case SlotState::Failed:
        return {QColor(0xc6, 0x28, 0x28), Qt::white};
    case SlotState::FixtureFault:
        return {QColor(0xff, 0xa0, 0x00), Qt::black};
    case SlotState::Aborted:
        return {QColor(0x75, 0x75, 0x75), Qt::white};
    case SlotState::Running:
        return {QColor(0x15, 0x65, 0xc0), Qt::white};
    default:
        return {QColor(0xe0, 0xe0, 0xe0), Qt::black};
    }
}

} // namespace

void SetTextColour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    // An invalid colour takes the application's palette, not the widget's, which may still hold
    // the colour of an earlier call.
    palette.setColor(QPalette::WindowText,
                     colour.isValid() ? colour
                                      : QApplication::palette().color(QPalette::WindowText));
    widget->setPalette(palette);
}

StationTile::StationTile(QWidget* parent) : QFrame(parent) {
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
    state_->setAutoFillBackground(true); // the state colour is the palette's window
    state_->setWordWrap(true);
    bar_ = new QProgressBar(this);
    bar_->setRange(0, 100);
    attempt_ = new QLabel(this);
    attempt_->setWordWrap(true);
    // The order here is the order of the lines from top to bottom.
    for (QWidget* w :
         std::initializer_list<QWidget*>{title_, dongle_, unit_, state_, bar_, attempt_}) {
        box->addWidget(w);
    }
    box->addStretch(1); // a tall tile keeps its lines together at the top
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
}

void StationTile::Show(const Slot& s) {
    title_->setText(QStringLiteral("Slot %1").arg(s.number));
    // One arg call replaces all three texts in a single pass, so a "%2" inside a serial stays
    // text.
    dongle_->setText(QStringLiteral("Dongle %1 at %2%3")
                         .arg(FromUtf8(s.dongle.serial), FromUtf8(s.dongle.port),
                              s.present ? QString() : QStringLiteral(" (unplugged)")));
    const QString unit = FromUtf8(s.UnitShown());
    unit_->setText(QStringLiteral("Unit %1").arg(unit.isEmpty() ? QStringLiteral("-") : unit));
    // Running, the bar carries the pages and the time left.
    state_->setText(s.state == SlotState::Running
                        ? (s.phase.empty() ? QStringLiteral("starting") : FromUtf8(s.phase))
                        : FromUtf8(StateLine(s)));
    const auto [background, text] = ColoursOf(s.state);
    QPalette palette = state_->palette();
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::WindowText, text);
    state_->setPalette(palette);
    state_->setProperty("state", QString::fromLatin1(StateName(s.state).data()));
    bar_->setVisible(s.state == SlotState::Running);
    // An unknown percentage is -1, and QProgressBar ignores a value out of its range: without the
    // max, the last run's figure would stay on the bar.
    bar_->setValue(std::max(s.percent, 0));
    // %p is the bar's own marker for its percentage, so without a page count 40 shows as "40%".
    QString figures = s.pages > 0 ? QStringLiteral("page %1 of %2").arg(s.page).arg(s.pages)
                                  : QStringLiteral("%p%");
    // A negative time is unknown and left out. 125 seconds give 125 / 60 = 2 and 125 % 60 = 5,
    // padded to "2:05 left".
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
    // Cleared as well as set: the tile is used again for the next unit, which must not carry the
    // last failure's message.
    if (!s.message.empty() && s.state != SlotState::Passed && s.state != SlotState::Running) {
        setToolTip(FromUtf8(s.message));
    } else {
        setToolTip({});
    }
    attempt_->setText(line);
}

} // namespace quill::station
