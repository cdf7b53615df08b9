// Quillmark: the bench program that downloads firmware into a LIN target through the dongle.
#include "app/NoticeBox.h"
#include "app/VexlorApp.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    quill::InstallNoticeBoxes();
    CVexlorApp app;
    app.InitInstance();
    return app.ExitInstance();
}
