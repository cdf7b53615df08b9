/*
 * Shows a fixed-size about box whose texts are worked out once, while it is being constructed. The
 * constructor builds the controls from a template and then collects version banners and dongle
 * details from the application data, the library and the platform layer. It gathers everything
 * into string members first and copies those into the edit fields last, so the box is a snapshot
 * and does not follow later changes.
 */
#include "app/AboutDlg.h"

#include "Orvel_Core.h"
#include "config/AppData.h"
#include "platform/DongleChoice.h"
#include "platform/Driver.h"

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
        // c_str() ends at the first zero byte, so the bytes 41 42 00 43 give an end of 2 and show
        // "AB".
        const size_t end = std::min(ident.size(), std::strlen(ident.c_str()));
        m_DongleRevision = QString::fromLatin1(ident.data(), static_cast<qsizetype>(end));
    }
    char text[256] = {};
    // An 8-bit length is at most 255, so it cannot reach past the 256-byte buffer.
    uint8_t length = 0;
    GetDLLInfo(text, &length);
    m_DllRevision = QString::fromLatin1(text, length);
    m_ProgramRevision = QString::fromLatin1(m_Data.m_VersionBanner.data(),
                                            static_cast<qsizetype>(m_Data.m_VersionBanner.size()));
    m_UsbDongle = UsbDongleText();
    DoDataExchange();
}

// The order of the checks decides the text: the bench first, then a device really opened, then a
// mere choice, then neither.
QString CAboutDlg::UsbDongleText() {
    using namespace orvel::platform;
    // The view makes this a comparison of characters, not of pointers.
    if (std::string_view(SelectedBackendName()) != "usb") {
        return QStringLiteral("simulated bench");
    }
    const OpenedDevice opened = LastOpenedDevice();
    if (!opened.port.empty()) {
        // Both values go into one arg() call, so a "%2" inside the serial is not taken for a
        // placeholder.
        return QStringLiteral("serial %1 at port %2")
            .arg(QString::fromStdString(opened.serial), QString::fromStdString(opened.port));
    }
    const DongleChoice choice = CurrentDongleChoice();
    if (!choice.Any()) {
        return QString::fromStdString(choice.Describe()) + QStringLiteral(" (not opened yet)");
    }
    return QStringLiteral("the first free one (none opened yet)");
}

void CAboutDlg::DoDataExchange() {
    const std::pair<int, const QString*> fields[] = {
        {kProgramRevisionId, &m_ProgramRevision},
        {kDongleRevisionId, &m_DongleRevision},
        {kDllRevisionId, &m_DllRevision},
        {kUsbDongleId, &m_UsbDongle},
    };
    for (const auto& [id, value] : fields) {
        if (auto* edit = qobject_cast<QLineEdit*>(Control(id))) {
            edit->setText(*value);
            // Setting the text leaves the cursor at the end; moving it to 0 shows the start of a
            // text too long for its field.
            edit->setCursorPosition(0);
        }
    }
}
