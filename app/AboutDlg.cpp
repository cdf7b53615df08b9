#include "app/AboutDlg.h"

#include "Orvel_Core.h"
#include "config/AppData.h"

#include <QLineEdit>
#include <QPushButton>

#include <cstring>

namespace res = quill::res;

CAboutDlg::CAboutDlg(const CAppData& data, QWidget* parent) : QDialog(parent), m_Data(data) {
    m_Built = res::BuildDialog(*res::FindDialogTemplate(res::kAboutTemplate), this);
    setFixedSize(m_Built.clientSize);
    if (auto* ok = qobject_cast<QPushButton*>(Control(1))) {
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    }
    OnInitDialog();
}

void CAboutDlg::OnInitDialog() {
    if (m_Data.m_DongleIdentValid != 0) {
        // Raw bytes from the dongle, shown up to the first zero byte.
        const std::string& ident = m_Data.m_DongleIdent;
        const size_t end = std::min(ident.size(), std::strlen(ident.c_str()));
        m_DongleRevision = QString::fromLatin1(ident.data(), static_cast<qsizetype>(end));
    }
    char text[256] = {};
    uint8_t length = 0;
    GetDLLInfo(text, &length);
    m_DllRevision = QString::fromLatin1(text, length);
    m_ProgramRevision = QString::fromLatin1(m_Data.m_VersionBanner.data(),
                                            static_cast<qsizetype>(m_Data.m_VersionBanner.size()));
    DoDataExchange();
}

void CAboutDlg::DoDataExchange() {
    const std::pair<int, const QString*> fields[] = {
        {kProgramRevisionId, &m_ProgramRevision},
        {kDongleRevisionId, &m_DongleRevision},
        {kDllRevisionId, &m_DllRevision},
    };
    for (const auto& [id, value] : fields) {
        if (auto* edit = qobject_cast<QLineEdit*>(Control(id))) {
            edit->setText(*value);
            edit->setCursorPosition(0);
        }
    }
}
