#include "app/NoticeBox.h"

#include "platform/Notice.h"

#include <QMessageBox>
#include <QString>

namespace quill {

void ShowNoticeBox(std::string_view title, std::string_view text) {
    // No owner window, as the library's boxes have none; application-modal all the same.
    QMessageBox box(QMessageBox::NoIcon,
                    QString::fromLatin1(title.data(), static_cast<qsizetype>(title.size())),
                    QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())),
                    QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

void InstallNoticeBoxes() {
    orvel::platform::SetNoticePresenter(&ShowNoticeBox);
}

} // namespace quill
