// The about box: the program's and the library's version banners and the dongle's
// identification as the last Start read it, and which USB dongle the window uses (a station may
// run one window per dongle).
#pragma once

#include "resources/DialogBuilder.h"

#include <QDialog>
#include <QString>

class CAppData;

class CAboutDlg : public QDialog {
    Q_OBJECT
  public:
    static constexpr int kProgramRevisionId = 1014;
    static constexpr int kDongleRevisionId = 1015;
    static constexpr int kDllRevisionId = 1017;
    static constexpr int kUsbDongleId = 1018;

    explicit CAboutDlg(const CAppData& data, QWidget* parent = nullptr);

    QString m_ProgramRevision;
    QString m_DongleRevision;
    QString m_DllRevision;
    QString m_UsbDongle; // which USB device this window talks to

    QWidget* Control(int id) const { return m_Built.Control(id); }

  private:
    static QString UsbDongleText();
    void OnInitDialog();
    void DoDataExchange();

    const CAppData& m_Data;
    quill::res::BuiltDialog m_Built;
};
