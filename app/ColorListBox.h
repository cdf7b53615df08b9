// The status list: a list whose every line carries its own colour (0x00BBGGRR) and is drawn by
// a delegate, as the original's owner-drawn list box.
#pragma once

#include <QDateTime>
#include <QListWidget>
#include <QStyledItemDelegate>

#include <cstdint>

class CColorListBox;

class CColorListDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    explicit CColorListDelegate(CColorListBox* list);

    // MeasureItem: the list font's character height + 4 for every line.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    // DrawItem.
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

  private:
    CColorListBox* list_;
};

class CColorListBox : public QListWidget {
    Q_OBJECT
  public:
    static constexpr int kColourRole = Qt::UserRole + 1;
    static constexpr int kTimeRole = Qt::UserRole + 2; // when the line was added
    // The whole text of a line that shows a short form: its tooltip, and what copies and logs get.
    static constexpr int kDetailRole = Qt::UserRole + 3;

    explicit CColorListBox(QWidget* parent = nullptr);

    // Appends a line (Latin-1 text) with its colour; returns its index, or -1 when refused.
    int AddColorString(const char* text, int length, uint32_t colour);
    int AddColorString(const QString& text, uint32_t colour);
    // Puts a line at `index` (appended when out of range), stamped with `time`; returns its index.
    int InsertColorString(int index, const QString& text, uint32_t colour, const QDateTime& time);
    // Gives line `index` its whole text, shown as its tooltip.
    void SetDetail(int index, const QString& detail);
    uint32_t ItemColour(int index) const;
    int ItemHeight() const;
    // The lines (all, or the selected ones) in list order, each ending in a line feed and in its
    // whole text where it has one; stamped lines begin with the local date and time they were
    // added.
    QString LinesText(bool onlySelected, bool stamped) const;

    static QColor ToQColor(uint32_t colour);

  protected:
    // Ctrl+C copies the selected lines, all of them rather than the current one only.
    void keyPressEvent(QKeyEvent* event) override;
};
