// What the sequences show in the window: the status list with the window's own lines under a
// failure, the buttons, the progress bar, the summary and the yes/no question.
#include "app/VexlorDlg.h"

#include "app/ColorListBox.h"
#include "app/NoticeBox.h"
#include "app/OperatorLines.h"
#include "config/AppData.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>

#include <cstdio>

using quill::LineKind;

namespace {

QString Latin1(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

void CVexlorDlg::ExplainDownload(const quill::SequenceResult& result) {
    if (!result.ran || result.Ok()) {
        return;
    }
    if (result.stoppedAt == quill::Step::Import) {
        return; // the sequence said why, on the line under its own
    }
    const int page = m_Phase == quill::Step::Program ? m_PageFigures.done + 1 : 0;
    const int pages = m_Phase == quill::Step::Program ? m_PageFigures.total : 0;
    if (const auto line = quill::DownloadFailureLine(result, page, pages)) {
        ExplainError(*line);
    }
}

void CVexlorDlg::ExplainError(const std::string& latin1) {
    const uint32_t colour = quill::LineColour(LineKind::Plain, m_Data.m_ColorList != 0);
    const QListWidgetItem* explained =
        m_LastErrorRow >= 0 ? m_StatusList->item(m_LastErrorRow) : nullptr;
    if (explained == nullptr) {
        AddStatusLine(latin1, LineKind::Plain);
        return;
    }
    // Stamped as the line it explains, so a saved log stays in time order.
    m_StatusList->InsertColorString(m_LastErrorRow + 1, Latin1(latin1), colour,
                                    explained->data(CColorListBox::kTimeRole).toDateTime());
}

void CVexlorDlg::ShowForwardWarning(const quill::ForwardWarning& warning) {
    if (!warning.outbox) {
        ShowRecordLine(warning.text); // the run could not be kept as asked: the whole line, red
        return;
    }
    AddStatusLine(quill::OutboxWaitingLine(warning.waiting), LineKind::Plain);
    m_StatusList->SetDetail(m_StatusList->count() - 1, QString::fromStdString(warning.text));
    std::fprintf(stderr, "Quillmark: %s\n", warning.text.c_str());
}

void CVexlorDlg::ShowRecordLine(const std::string& line) {
    // The operator sees it in the list; the text is UTF-8, the list shows Latin-1.
    const QByteArray latin1 = QString::fromUtf8(line.c_str()).toLatin1();
    AddStatusLine("  " + latin1.toStdString(), LineKind::Error);
    std::fprintf(stderr, "Quillmark: %s\n", line.c_str());
}

// ---- the view ----

void CVexlorDlg::AddStatusLine(std::string_view text, LineKind kind) {
    const uint32_t colour = quill::LineColour(kind, m_Data.m_ColorList != 0);
    const int index = m_StatusList->AddColorString(Latin1(text), colour);
    if (index < 0) {
        return;
    }
    if (kind == LineKind::Error) {
        m_LastErrorRow = index;
    }
    // The newest line ends at the bottom once the list is full, also after scrolling up.
    const int top = index > 3 ? index - 3 : index;
    m_StatusList->doItemsLayout();
    m_StatusList->verticalScrollBar()->setValue(top);
}

void CVexlorDlg::ClearStatusList() {
    m_StatusList->clear();
    m_LastErrorRow = -1;
}

void CVexlorDlg::Repaint() {
    repaint();
}

std::vector<int> CVexlorDlg::ButtonIds() const {
    std::vector<int> ids;
    for (const auto& [id, widget] : m_Built.controls) {
        if (qobject_cast<QPushButton*>(widget) != nullptr) {
            ids.push_back(id);
        }
    }
    return ids;
}

bool CVexlorDlg::IsButtonEnabled(int id) const {
    const QPushButton* button = Button(id);
    return button != nullptr && button->isEnabled();
}

void CVexlorDlg::EnableButton(int id, bool enabled) {
    if (QPushButton* button = Button(id)) {
        // Disabling the focused button would hand the focus to the HEX field with its text
        // selected; the status list takes it instead.
        if (!enabled && focusWidget() == button) {
            m_StatusList->setFocus(Qt::OtherFocusReason);
        }
        button->setEnabled(enabled);
    }
}

std::string CVexlorDlg::ButtonText(int id) const {
    const QPushButton* button = Button(id);
    return button != nullptr ? button->text().toLatin1().toStdString() : std::string();
}

void CVexlorDlg::SetButtonText(int id, std::string_view text) {
    if (QPushButton* button = Button(id)) {
        button->setText(Latin1(text));
    }
}

void CVexlorDlg::SetProgressRange(int lower, int upper) {
    m_ProgressLower = lower;
    m_ProgressUpper = std::max(lower, upper);
    // An empty range would turn Qt's bar into a busy indicator; it stays an empty bar here.
    m_Progress->setRange(lower, m_ProgressUpper == lower ? lower + 1 : m_ProgressUpper);
    SetProgressPosition(m_ProgressPosition);
}

void CVexlorDlg::SetProgressPosition(int position) {
    // A position beyond the range shows at the nearest end.
    m_ProgressPosition = std::clamp(position, m_ProgressLower, m_ProgressUpper);
    m_Progress->setValue(m_ProgressPosition);
}

void CVexlorDlg::SetProgressText(std::string_view text) {
    // The sequences' texts hold no "%p", "%v" or "%m" for the bar to fill in.
    m_Progress->setFormat(Latin1(text));
    m_Progress->setTextVisible(!text.empty());
}

int CVexlorDlg::ProgressLower() const {
    return m_ProgressLower;
}

int CVexlorDlg::ProgressUpper() const {
    return m_ProgressUpper;
}

int CVexlorDlg::ProgressPosition() const {
    return m_ProgressPosition;
}

void CVexlorDlg::ShowSummary(const quill::SummaryPanes& panes) {
    for (int i = 0; i < kStatusPanes; ++i) {
        QLabel* pane = m_Panes[static_cast<size_t>(i)];
        pane->setText(Latin1(panes[static_cast<size_t>(i)]));
        pane->repaint();
    }
    LayOutStatusBar();
}

bool CVexlorDlg::AskYesNo(std::string_view title, std::string_view text) {
    QMessageBox box(QMessageBox::Warning, Latin1(title), Latin1(text),
                    QMessageBox::Yes | QMessageBox::No, this);
    quill::WidenForTitle(box);
    return box.exec() == QMessageBox::Yes;
}

void CVexlorDlg::StepBegins(quill::Step step) {
    m_Phase = step;
    m_PageFigures = {};
}

void CVexlorDlg::PageProgressShown(const quill::PageFigures& figures) {
    m_PageFigures = figures;
}

void CVexlorDlg::PumpEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}
