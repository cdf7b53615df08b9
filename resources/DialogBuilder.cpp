/*
 * Builds a dialog from its template. BuildDialog sets the template's font on the root and takes
 * the dialog units from that same font, so text and layout scale together. Each control then comes
 * from the caller's factory or, failing that, from MakeStandard, and gets its geometry, name, id
 * property and style in one pass. Group boxes need a second pass, since lowering and enlarging
 * them requires every control to be in place.
 */
#include "resources/DialogBuilder.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionGroupBox>

#include <algorithm>

namespace quill::res {

DialogUnits::DialogUnits(const QFont& font) {
    const QFontMetrics metrics(font);
    // The average width of the 52 letters, rounded, as Windows derives a dialog's base unit.
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    // letters / 26 is twice the average width, so adding one before halving rounds to the nearest
    // pixel: 338 gives 13, then 14 / 2 = 7 for an average of 6.5. The lower bound keeps the base
    // unit from being zero.
    baseX_ = std::max(1, (letters / 26 + 1) / 2);
    baseY_ = std::max(1, metrics.height());
}

// Position and size are rounded separately, so a right edge can differ by a pixel from the
// converted sum: with a base of 6, x 5 and width 55 give 8 + 83 = 91, while 60 units give 90.
QRect DialogUnits::ToPixels(int x, int y, int width, int height) const {
    return QRect(ToPixelsX(x), ToPixelsY(y), ToPixelsX(width), ToPixelsY(height));
}

QFont TemplateFont(const DialogTemplate& t) {
    const QString family = QString::fromLatin1(t.fontName);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (QFontDatabase::hasFamily(family)) {
        font.setFamily(family);
    }
    font.setPointSize(t.pointSize);
    return font;
}

QString ControlObjectName(int id) {
    return QStringLiteral("id%1").arg(id);
}

// Returns the first match in template order, so kNoId finds just the first control without an id;
// an id the dialog lacks gives nullptr.
QWidget* BuiltDialog::Control(int id) const {
    for (const auto& [controlId, widget] : controls) {
        if (controlId == id) {
            return widget;
        }
    }
    return nullptr;
}

namespace {

QWidget* MakeStandard(const ControlTemplate& c, QWidget* parent) {
    const QString text = QString::fromLatin1(c.text);
    switch (c.kind) {
    case ControlKind::Label:
        return new QLabel(text, parent);
    case ControlKind::Edit: {
        auto* edit = new QLineEdit(text, parent);
        edit->setReadOnly((c.style & kReadOnly) != 0);
        if ((c.style & kNoBorder) != 0) {
            // A read-only edit without border reads like a label on the dialog's background.
            edit->setFrame(false);
            QPalette palette = edit->palette();
            palette.setColor(QPalette::Base, palette.color(QPalette::Window));
            edit->setPalette(palette);
        }
        return edit;
    }
    case ControlKind::PushButton:
    case ControlKind::DefPushButton: {
        auto* button = new QPushButton(text, parent);
        button->setDefault(c.kind == ControlKind::DefPushButton);
        return button;
    }
    case ControlKind::GroupBox: {
        auto* box = new QGroupBox(text, parent);
        // A frame only: the controls it surrounds are its siblings and must get the clicks.
        box->setAttribute(Qt::WA_TransparentForMouseEvents);
        box->setFocusPolicy(Qt::NoFocus);
        return box;
    }
    case ControlKind::ListBox: {
        auto* list = new QListWidget(parent);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        return list;
    }
    case ControlKind::ProgressBar: {
        auto* bar = new QProgressBar(parent);
        bar->setTextVisible(false);
        bar->setRange(0, 100);
        bar->setValue(0);
        return bar;
    }
    case ControlKind::CheckBox:
        return new QCheckBox(text, parent);
    case ControlKind::RadioButton:
        return new QRadioButton(text, parent);
    }
    return nullptr;
}

// A frame's title must not sit on the controls it surrounds, whatever the font: where the style
// draws it lower than the topmost of them, the frame grows upwards by the difference.
void KeepTitleClear(QGroupBox* box, const std::vector<std::pair<int, QWidget*>>& controls) {
    if (box->title().isEmpty()) {
        return;
    }
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
    option.lineWidth = 1;
    const QRect label =
        box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
    const QRect frame = box->geometry();
    int topInside = frame.bottom();
    for (const auto& [id, widget] : controls) {
        const QRect r = widget->geometry();
        // A control whose top equals the frame's is passed over: a wide frame around a smaller one
        // at the same height would otherwise grow by a whole title.
        if (widget != box && frame.contains(r) && r.top() > frame.top()) {
            topInside = std::min(topInside, r.top());
        }
    }
    // The label rectangle is relative to the box, the others to the parent, hence the added
    // frame.top(). With the frame at 90, label.bottom() at 15 and the topmost control at 100, the
    // overlap is 6 and the top moves to 84. The bottom edge stays, and the rise stops at the
    // parent's upper edge.
    const int overlap = frame.top() + label.bottom() + 1 - topInside;
    if (overlap > 0) {
        const int rise = std::min(overlap, frame.top());
        box->setGeometry(frame.adjusted(0, -rise, 0, 0));
    }
}

void ApplyStyle(const ControlTemplate& c, QWidget* widget) {
    if (auto* list = qobject_cast<QAbstractScrollArea*>(widget)) {
        list->setVerticalScrollBarPolicy((c.style & kVScroll) != 0 ? Qt::ScrollBarAsNeeded
                                                                   : Qt::ScrollBarAlwaysOff);
        list->setHorizontalScrollBarPolicy((c.style & kHScroll) != 0 ? Qt::ScrollBarAsNeeded
                                                                     : Qt::ScrollBarAlwaysOff);
    }
    if (c.kind == ControlKind::RadioButton && (c.style & kTabStop) == 0) {
        widget->setFocusPolicy(Qt::ClickFocus);
    }
    if ((c.style & kDisabled) != 0) {
        widget->setEnabled(false);
    }
    // An explicit hide keeps the control hidden when the root is shown later; Qt shows the other
    // children along with it.
    if ((c.style & kHidden) != 0) {
        widget->hide();
    }
}

} // namespace

BuiltDialog BuildDialog(const DialogTemplate& t, QWidget* root, const ControlFactory& factory) {
    BuiltDialog built;
    built.root = root;
    const QFont font = TemplateFont(t);
    root->setFont(font);
    root->setWindowTitle(QString::fromLatin1(t.caption));
    const DialogUnits units(font);
    built.clientSize = QSize(units.ToPixelsX(t.width), units.ToPixelsY(t.height));

    QButtonGroup* group = nullptr;
    QList<QWidget*> frames;
    for (const ControlTemplate& c : t.controls) {
        // A factory's widget gets the same geometry, name and style as a standard one. For a
        // RadioButton it must be a QAbstractButton and for a GroupBox a QGroupBox, because both
        // are cast below without a check.
        QWidget* widget = factory ? factory(c, root) : nullptr;
        if (widget == nullptr) {
            widget = MakeStandard(c, root);
        }
        widget->setGeometry(units.ToPixels(c.x, c.y, c.width, c.height));
        if (c.id != kNoId) {
            widget->setObjectName(ControlObjectName(c.id));
        }
        widget->setProperty(kControlIdProperty, c.id);
        ApplyStyle(c, widget);
        if (c.kind == ControlKind::GroupBox) {
            frames.append(widget);
        }
        if (c.kind == ControlKind::RadioButton) {
            // A run of radio buttons goes on across other controls until one carries kGroup. On
            // the CS page 1023, 1024 and 1025 share a group, the two frames after them leave it
            // open, and kGroup on 1026 starts a second one that 1027 joins.
            if ((c.style & kGroup) != 0 || group == nullptr) {
                group = new QButtonGroup(root);
                group->setExclusive(true);
                built.radioGroups.append(group);
            }
            group->addButton(static_cast<QAbstractButton*>(widget), c.id);
        } else if ((c.style & kGroup) != 0) {
            group = nullptr;
        }
        built.controls.emplace_back(c.id, widget);
    }
    // Frames stay underneath whatever they surround, wherever they stand in the template.
    for (QWidget* frame : frames) {
        frame->lower();
        KeepTitleClear(static_cast<QGroupBox*>(frame), built.controls);
    }
    return built;
}

} // namespace quill::res
