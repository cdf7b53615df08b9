#include "app/NoticeBox.h"

#include "platform/Notice.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>
#include <QString>

namespace quill {

void WidenForTitle(QMessageBox& box) {
    // Room for the title, the icon and the close, maximise and minimise buttons of the frame.
    constexpr int kFrameAllowance = 160;
    const QFontMetrics metrics(QApplication::font("QMdiSubWindowTitleBar"));
    const int wanted =
        std::max(320, metrics.horizontalAdvance(box.windowTitle()) + kFrameAllowance);
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        grid->addItem(new QSpacerItem(wanted, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                      grid->rowCount(), 0, 1, grid->columnCount());
    }
}

void ShowNoticeBox(std::string_view title, std::string_view text) {
    // No owner window, as the library's boxes have none; application-modal all the same.
    QMessageBox box(QMessageBox::NoIcon,
                    QString::fromLatin1(title.data(), static_cast<qsizetype>(title.size())),
                    QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())),
                    QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    WidenForTitle(box);
    box.exec();
}

void InstallNoticeBoxes() {
    orvel::platform::SetNoticePresenter(&ShowNoticeBox);
}

} // namespace quill
