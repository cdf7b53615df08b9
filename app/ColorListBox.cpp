/*
 * Keeps each line's colour, time and detail in item data roles and draws the lines through a
 * delegate. The add and insert methods fill the roles, paint reads the colour back by row, and
 * LinesText turns times and details into text for the clipboard or a caller. Measuring and
 * painting both use the list's own font, so they have to change together. Rows are addressed by
 * index, and an insert shifts the lines after it.
 */
#include "app/ColorListBox.h"

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>

CColorListDelegate::CColorListDelegate(CColorListBox* list)
    : QStyledItemDelegate(list), list_(list) {}

QSize CColorListDelegate::sizeHint(const QStyleOptionViewItem& option,
                                   const QModelIndex& index) const {
    const QFontMetrics metrics(list_->font());
    // The 4 extra pixels leave 2 on each side, matching the offset of 2 at which paint starts the
    // text.
    const int width = metrics.horizontalAdvance(index.data(Qt::DisplayRole).toString()) + 4;
    (void)option;
    return QSize(width, metrics.height() + 4);
}

void CColorListDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    const bool selected = (option.state & QStyle::State_Selected) != 0;
    const QPalette& palette = option.palette;
    const QColor background =
        selected ? palette.color(QPalette::Highlight) : palette.color(QPalette::Base);
    painter->save();
    painter->fillRect(option.rect, background);
    if ((option.state & QStyle::State_HasFocus) != 0) {
        QStyleOptionFocusRect focus;
        focus.initFrom(list_);
        focus.rect = option.rect;
        focus.state |= QStyle::State_KeyboardFocusChange;
        focus.backgroundColor = background;
        list_->style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, list_);
    }
    if (index.isValid()) {
        // A selected line gives up its own colour, which might not be readable on the highlight.
        const QColor text = selected ? palette.color(QPalette::HighlightedText)
                                     : CColorListBox::ToQColor(list_->ItemColour(index.row()));
        painter->setPen(text);
        painter->setFont(list_->font());
        // drawText places the baseline, not the top edge, so the ascent is added: with an ascent
        // of 11 the baseline lies 13 pixels below the row's top.
        const QFontMetrics metrics(list_->font());
        // One line from 2 pixels right of and below the corner, unclipped.
        const QPoint origin = option.rect.topLeft() + QPoint(2, 2 + metrics.ascent());
        painter->setClipping(false);
        painter->drawText(origin, index.data(Qt::DisplayRole).toString());
    }
    // Brings back the clipping switched off above, along with pen and font, so the next row starts
    // from the view's own state.
    painter->restore();
}

CColorListBox::CColorListBox(QWidget* parent) : QListWidget(parent) {
    // The view doesn't own its delegate; the list is passed as its parent and so deletes it.
    setItemDelegate(new CColorListDelegate(this));
    // Several lines can be selected and copied (Ctrl+A, Shift and Ctrl with the mouse).
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Sorting would move lines away from the index returned when they were added.
    setSortingEnabled(false);
    setUniformItemSizes(true);
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
}

// The length decides how much is read, so the text needs no terminating zero. A negative length is
// refused because fromLatin1 takes -1 as "measure the string"; zero adds an empty line.
int CColorListBox::AddColorString(const char* text, int length, uint32_t colour) {
    if (text == nullptr || length < 0) {
        return -1;
    }
    return AddColorString(QString::fromLatin1(text, length), colour);
}

int CColorListBox::AddColorString(const QString& text, uint32_t colour) {
    auto* item = new QListWidgetItem(text);
    // The roles are set before addItem, so the line is complete when the view first hears of it.
    // From then on the list owns the item.
    item->setData(kColourRole, QVariant::fromValue<uint>(colour));
    item->setData(kTimeRole, QDateTime::currentDateTime());
    addItem(item);
    return row(item);
}

int CColorListBox::InsertColorString(int index, const QString& text, uint32_t colour,
                                     const QDateTime& time) {
    auto* item = new QListWidgetItem(text);
    item->setData(kColourRole, QVariant::fromValue<uint>(colour));
    item->setData(kTimeRole, time);
    // An index equal to the count is valid and appends. With 5 lines, 0 to 5 are used as given,
    // while -1 and 7 both become 5.
    insertItem(index >= 0 && index <= count() ? index : count(), item);
    return row(item);
}

void CColorListBox::SetDetail(int index, const QString& detail) {
    // A row that doesn't exist gives a null item and the call does nothing.
    if (QListWidgetItem* it = item(index)) {
        it->setData(kDetailRole, detail);
        // As rich text, so it wraps; escaped, so a server's words are never read as markup.
        it->setToolTip(QStringLiteral("<p>") + detail.toHtmlEscaped() + QStringLiteral("</p>"));
    }
}

// A missing row gives 0, which ToQColor turns into black.
uint32_t CColorListBox::ItemColour(int index) const {
    const QListWidgetItem* it = item(index);
    return it == nullptr ? 0u : it->data(kColourRole).toUInt();
}

int CColorListBox::ItemHeight() const {
    return QFontMetrics(font()).height() + 4;
}

// Red is the low byte: 0x000000FF gives pure red and 0x00FF0000 pure blue. The top byte is
// ignored.
QColor CColorListBox::ToQColor(uint32_t colour) {
    return QColor(static_cast<int>(colour & 0xFF), static_cast<int>((colour >> 8) & 0xFF),
                  static_cast<int>((colour >> 16) & 0xFF));
}

QString CColorListBox::LinesText(bool onlySelected, bool stamped) const {
    QString out;
    for (int row = 0; row < count(); ++row) {
        const QListWidgetItem* line = item(row);
        if (onlySelected && !line->isSelected()) {
            continue;
        }
        if (stamped) {
            out += line->data(kTimeRole).toDateTime().toString(
                       QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) +
                   QLatin1Char(' ');
        }
        // A line without the role yields an empty string, so its displayed text is used instead.
        const QString detail = line->data(kDetailRole).toString();
        out += (detail.isEmpty() ? line->text() : detail) + QLatin1Char('\n');
    }
    return out;
}

void CColorListBox::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Copy)) {
        QGuiApplication::clipboard()->setText(LinesText(true, false));
        event->accept();
        // The base class must not see the key: its own copy would overwrite the clipboard with the
        // current line alone.
        return;
    }
    QListWidget::keyPressEvent(event);
}
