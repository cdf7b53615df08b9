// The dialog-unit builder: sizes from the font, ids on every control, radio groups, frames that
// let clicks through, and the file-dialog filter translation.
#include "resources/DialogBuilder.h"
#include "resources/FileChooser.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QtTest>

namespace res = quill::res;

// Qt Test calls the private slots one by one, and a slot with a _data partner once per row of that
// partner. The class keeps no state: a test that needs controls builds them under its own root
// widget, which owns them and takes them down when the test returns.
class DialogBuilderTest : public QObject {
    Q_OBJECT

  private slots:
    void unitsScaleByTheBaseUnits() {
        // The expected numbers follow from 4 horizontal units to the base width and 8 vertical
        // units to the base height: 405 * 6 / 4 = 607.5 becomes 608, and 218 * 13 / 8 = 354.25
        // becomes 354. One unit gives 1.5 across and 1.625 down, both rounded to 2.
        const res::DialogUnits units(6, 13);
        // x: 6/4 pixel a unit, y: 13/8, rounded.
        QCOMPARE(units.ToPixels(4, 8, 405, 218), QRect(6, 13, 608, 354));
        QCOMPARE(units.ToPixelsX(1), 2);
        QCOMPARE(units.ToPixelsY(1), 2);
        QCOMPARE(units.ToPixelsX(0), 0);
        const QFont font = res::TemplateFont(*res::FindDialogTemplate(res::kMainTemplate));
        const res::DialogUnits fromFont(font);
        QCOMPARE(fromFont.BaseY(), QFontMetrics(font).height());
        QVERIFY(fromFont.BaseX() > 0 && fromFont.BaseX() < fromFont.BaseY());
    }

    void everyTemplateBuildsWithItsIds_data() {
        QTest::addColumn<int>("id");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<int>("controls");
        QTest::newRow("about") << 100 << "Info about Quillmark" << 9;
        QTest::newRow("main") << 102 << "Quill" << 12;
        QTest::newRow("general") << 131 << "General" << 10;
        QTest::newRow("cs") << 136 << "CS" << 8;
    }

    void everyTemplateBuildsWithItsIds() {
        QFETCH(int, id);
        QFETCH(QString, caption);
        QFETCH(int, controls);
        const res::DialogTemplate* t = res::FindDialogTemplate(id);
        QVERIFY(t != nullptr);
        QWidget root;
        const res::BuiltDialog built = res::BuildDialog(*t, &root);
        QCOMPARE(root.windowTitle(), caption);
        QCOMPARE(int(built.controls.size()), controls);
        const res::DialogUnits units(root.font());
        QCOMPARE(built.clientSize, QSize(units.ToPixelsX(t->width), units.ToPixelsY(t->height)));
        // built.controls runs parallel to the template's list, so index i pairs a widget with its
        // description. The id property is checked for each control, but the lookup by id leaves
        // out kNoId, which does not name a particular control.
        for (size_t i = 0; i < t->controls.size(); ++i) {
            const res::ControlTemplate& c = t->controls[i];
            QWidget* w = built.controls[i].second;
            QCOMPARE(w->property(res::kControlIdProperty).toInt(), c.id);
            QCOMPARE(w->geometry(), units.ToPixels(c.x, c.y, c.width, c.height));
            if (c.id != res::kNoId) {
                QCOMPARE(res::FindControl<QWidget>(&root, c.id), w);
            }
        }
        QVERIFY(res::FindDialogTemplate(999) == nullptr);
    }

    void radioRunsFormSeparateGroups() {
        QWidget root;
        const res::BuiltDialog built = res::BuildDialog(*res::FindDialogTemplate(136), &root);
        QCOMPARE(built.radioGroups.size(), 2);
        QButtonGroup* checksum = built.radioGroups[0];
        QButtonGroup* run = built.radioGroups[1];
        QCOMPARE(checksum->buttons().size(), 3);
        // A button's id within its group is its control id, so code holding a group can go from
        // the checked button to the template's numbers without a table.
        QCOMPARE(checksum->id(res::FindControl<QRadioButton>(&root, 1025)), 1025);
        QCOMPARE(run->buttons().size(), 2);
        // Hidden at start: the second group and its frames.
        root.show();
        // isVisible() is false for a child of a window that is not shown. Without show() above,
        // both negative checks would pass for the wrong reason and the one for 1032 would fail.
        QVERIFY(!res::FindControl<QWidget>(&root, 1026)->isVisible());
        QVERIFY(!res::FindControl<QWidget>(&root, 1030)->isVisible());
        QVERIFY(res::FindControl<QWidget>(&root, 1032)->isVisible());
        // Checking one group leaves the other alone.
        res::FindControl<QRadioButton>(&root, 1024)->setChecked(true);
        res::FindControl<QRadioButton>(&root, 1027)->setChecked(true);
        QVERIFY(res::FindControl<QRadioButton>(&root, 1024)->isChecked());
        // 1023 and 1024 share a group, so checking 1023 clears 1024; 1027 belongs to the other run
        // and stays checked.
        res::FindControl<QRadioButton>(&root, 1023)->setChecked(true);
        QVERIFY(!res::FindControl<QRadioButton>(&root, 1024)->isChecked());
        QVERIFY(res::FindControl<QRadioButton>(&root, 1027)->isChecked());
    }

    void framesLetClicksThrough() {
        // "Report Window" follows its check boxes in the template and covers them.
        QWidget root;
        const res::BuiltDialog built = res::BuildDialog(*res::FindDialogTemplate(131), &root);
        root.resize(built.clientSize);
        root.show();
        QVERIFY(QTest::qWaitForWindowExposed(&root));
        auto* box = res::FindControl<QCheckBox>(&root, 1015);
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(5, box->height() / 2));
        QVERIFY(box->isChecked());
        // The click above names its target, so this hit test is what shows that the frame, stacked
        // over the box, is passed over.
        QCOMPARE(root.childAt(box->geometry().center()), box);
    }

    void readOnlyFieldsHaveNoFrame() {
        QWidget root;
        res::BuildDialog(*res::FindDialogTemplate(100), &root);
        auto* field = res::FindControl<QLineEdit>(&root, 1014);
        QVERIFY(field->isReadOnly());
        QVERIFY(!field->hasFrame());
        QVERIFY(res::FindControl<QPushButton>(&root, 1)->isDefault());
    }

    void filtersInQtSyntax_data() {
        QTest::addColumn<QString>("original");
        QTest::addColumn<QString>("qt");
        // The source is a list of label and pattern pairs split by bars. The label's own trailing
        // space stays, which gives two spaces before the bracket, and *.* becomes a plain *.
        QTest::newRow("hex") << "*.hex |*.hex|All Files|*.*||"
                             << "*.hex  (*.hex);;All Files (*)";
        QTest::newRow("exe") << "*.exe |*.exe|All Files|*.*||"
                             << "*.exe  (*.exe);;All Files (*)";
        QTest::newRow("two patterns") << "Images|*.png;*.bmp||"
                                      << "Images (*.png *.bmp)";
        QTest::newRow("empty") << ""
                               << "";
    }

    void filtersInQtSyntax() {
        QFETCH(QString, original);
        QFETCH(QString, qt);
        QCOMPARE(res::TranslateFilter(original.toLatin1().constData()), qt);
    }
};

QTEST_MAIN(DialogBuilderTest)
#include "dialog_builder_test.moc"
