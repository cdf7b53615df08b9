/*
 * Builds the two settings pages from dialog templates and carries values between the settings
 * record, the page's copies and the controls. The first show loads the live values into the copies
 * and pushes them to the controls; later shows keep what is there, so changing tabs loses no edit.
 * Handlers for clicks, typing and browsing write the pending fields, while hiding a page refreshes
 * only its copies. Each handler writes just the fields it is concerned with, so the pending record
 * has to be filled before a page is used.
 */
#include "app/ConfigPages.h"

#include "config/AppData.h"
#include "resources/FileChooser.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>

namespace res = quill::res;

namespace {

// The settings hold paths in UTF-8 on every system, as the library opens them. (QFile's
// encodeName is the ANSI code page on Windows, which loses or changes non-ASCII letters.)
QString FromUtf8(const std::string& bytes) {
    return QString::fromStdString(bytes);
}

std::string ToUtf8(const QString& text) {
    return text.toStdString();
}

// A check box shows 0, 1 and 2 (indeterminate); any other value shows unchecked and becomes 0.
void PushCheck(QWidget* control, std::int32_t& value) {
    // The value is a reference because an unknown one is corrected in place: a copy holding 5
    // leaves here as 0.
    auto* box = static_cast<QCheckBox*>(control);
    if (value == 2) {
        box->setTristate(true);
        box->setCheckState(Qt::PartiallyChecked);
        return;
    }
    if (value != 1)
        value = 0;
    // Without the third state a click can only switch between checked and unchecked.
    box->setTristate(false);
    box->setCheckState(value == 1 ? Qt::Checked : Qt::Unchecked);
}

// Reverses PushCheck; returning 2 for the partial state lets an untouched indeterminate value
// survive the round trip.
std::int32_t PullCheck(QWidget* control) {
    switch (static_cast<QCheckBox*>(control)->checkState()) {
    case Qt::Checked:
        return 1;
    case Qt::PartiallyChecked:
        return 2;
    default:
        return 0;
    }
}

// A radio group holds its choice as the index of the checked button in template order.
void PushRadio(QButtonGroup* group, std::int32_t choice) {
    const QList<QAbstractButton*> buttons = group->buttons();
    // An exclusive group won't let its checked button be unchecked, so the rule is lifted while
    // the states are set. A choice of 1 among three buttons gives off, on, off; -1 or 3 matches no
    // index and clears them all.
    group->setExclusive(false);
    for (qsizetype i = 0; i < buttons.size(); ++i)
        buttons[i]->setChecked(i == choice);
    group->setExclusive(true);
}

std::int32_t PullRadio(const QButtonGroup* group) {
    const QList<QAbstractButton*> buttons = group->buttons();
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        if (buttons[i]->isChecked())
            return static_cast<std::int32_t>(i);
    }
    // PushRadio turns this same value back into a group with nothing checked.
    return -1;
}

} // namespace

// ---- General ----

CConfig_Report::CConfig_Report(CAppData& data, res::FileChooser& chooser, QWidget* parent)
    : QWidget(parent), m_Data(data), m_Chooser(chooser) {
    // The template is dereferenced at once, so its id has to be one the resources contain.
    // Control(id) works only after this step, which is why the connections follow it.
    m_Built = res::BuildDialog(*res::FindDialogTemplate(res::kGeneralPageTemplate), this);
    setFixedSize(m_Built.clientSize);

    // clicked, unlike a state-change signal, isn't sent when PushCheck sets the box, so loading
    // the page leaves the pending record alone.
    connect(static_cast<QCheckBox*>(Control(kIdAutoClear)), &QCheckBox::clicked, this,
            &CConfig_Report::OnAutoClear);
    connect(static_cast<QCheckBox*>(Control(kIdColorList)), &QCheckBox::clicked, this,
            &CConfig_Report::OnColorList);
    connect(static_cast<QPushButton*>(Control(kIdBrowseBrowser)), &QPushButton::clicked, this,
            &CConfig_Report::OnBrowseBrowser);
    connect(static_cast<QPushButton*>(Control(kIdBrowseHelp)), &QPushButton::clicked, this,
            &CConfig_Report::OnBrowseHelp);
    // textEdited reports typing but not setText, so pushing the copies into the fields doesn't
    // call OnTyped.
    connect(static_cast<QLineEdit*>(Control(kIdBrowser)), &QLineEdit::textEdited, this,
            &CConfig_Report::OnTyped);
    connect(static_cast<QLineEdit*>(Control(kIdHelp)), &QLineEdit::textEdited, this,
            &CConfig_Report::OnTyped);
}

CConfig_Report::~CConfig_Report() = default;

// All four values move together. Before pushing, the copies must be up to date, or older text
// would replace what the operator typed; OnTyped and the click handlers see to that by pulling
// first.
void CConfig_Report::DoDataExchange(bool saveAndValidate) {
    auto* browser = static_cast<QLineEdit*>(Control(kIdBrowser));
    auto* help = static_cast<QLineEdit*>(Control(kIdHelp));
    if (saveAndValidate) {
        m_AutoClearCopy = PullCheck(Control(kIdAutoClear));
        m_ColorListCopy = PullCheck(Control(kIdColorList));
        m_BrowserText = browser->text();
        m_HelpText = help->text();
    } else {
        PushCheck(Control(kIdAutoClear), m_AutoClearCopy);
        PushCheck(Control(kIdColorList), m_ColorListCopy);
        browser->setText(m_BrowserText);
        help->setText(m_HelpText);
    }
}

void CConfig_Report::OnInitDialog() {
    // From here on hideEvent may pull the controls; before the first load they hold no settings to
    // keep.
    m_Initialised = true;
    m_AutoClearCopy = m_Data.m_AutoClear;
    m_ColorListCopy = m_Data.m_ColorList;
    m_BrowserText = FromUtf8(m_Data.m_BrowserPath);
    m_HelpText = FromUtf8(m_Data.m_HelpPath);
    DoDataExchange(false);
}

void CConfig_Report::OnAutoClear() {
    // An indeterminate box becomes a plain two-state box once clicked.
    static_cast<QCheckBox*>(Control(kIdAutoClear))->setTristate(false);
    // Qt has already advanced the state when clicked arrives, so a box that showed 2 is now
    // checked and 1 is pulled.
    DoDataExchange(true);
    m_Data.m_PendingAutoClear = m_AutoClearCopy;
    // Records the page of the latest edit: 0 here, 1 on the checksum page, the order in which the
    // sheet adds its tabs.
    m_Data.m_PendingLastPage = 0;
}

void CConfig_Report::OnColorList() {
    static_cast<QCheckBox*>(Control(kIdColorList))->setTristate(false);
    DoDataExchange(true);
    m_Data.m_PendingColorList = m_ColorListCopy;
    m_Data.m_PendingLastPage = 0;
}

void CConfig_Report::OnTyped() {
    // A path typed by hand counts like a browsed one.
    DoDataExchange(true);
    // Typing in either field writes both paths; the untouched one just passes on its present text.
    m_Data.m_PendingBrowserPath = ToUtf8(m_BrowserText);
    m_Data.m_PendingHelpPath = ToUtf8(m_HelpText);
    m_Data.m_PendingLastPage = 0;
}

void CConfig_Report::OnBrowseBrowser() {
    res::OpenFileRequest request;
    request.title = QStringLiteral("Select Browser");
    // Programs here have no extension: every file is the first choice, "*.exe " the second.
    request.filter = res::TranslateFilter("All Files|*.*|*.exe |*.exe||");
    // Splits the path after its last slash: "/opt/web/viewer" opens "/opt/web/" with "viewer"
    // preselected. A bare "viewer" has no folder and becomes the name alone.
    const qsizetype slash = m_BrowserText.lastIndexOf(QLatin1Char('/'));
    request.directory = slash < 0 ? QString() : m_BrowserText.left(slash + 1);
    request.initialName = slash < 0 ? m_BrowserText : m_BrowserText.mid(slash + 1);

    // On cancel there is no value, so the copy and the pending path keep what they had.
    if (const std::optional<QString> chosen = m_Chooser.ChooseOpenFile(this, request)) {
        m_BrowserText = *chosen;
        m_Data.m_PendingBrowserPath = ToUtf8(*chosen);
    }
    DoDataExchange(false);
    m_Data.m_PendingLastPage = 0;
}

void CConfig_Report::OnBrowseHelp() {
    res::OpenFileRequest request;
    request.title = QStringLiteral("Select Help File");
    request.filter = res::TranslateFilter("*.html |*.html|All Files|*.*||");
    // This setting is already a folder, so it needs no splitting as the browser path does.
    request.directory = m_HelpText;
    request.initialName = QStringLiteral("QL_P.html");

    if (const std::optional<QString> chosen = m_Chooser.ChooseOpenFile(this, request)) {
        // The help page is always QL_P.html: only the folder is kept.
        const qsizetype slash = chosen->lastIndexOf(QLatin1Char('/'));
        // The slash is dropped because ShowHelp adds "/QL_P.html" itself: "/srv/docs/QL_P.html" is
        // kept as "/srv/docs".
        m_HelpText = slash < 0 ? QString() : chosen->left(slash);
        m_Data.m_PendingHelpPath = ToUtf8(m_HelpText);
    }
    DoDataExchange(false);
    m_Data.m_PendingLastPage = 0;
}

void CConfig_Report::showEvent(QShowEvent* event) {
    // Loading on every show would put the live values back over edits made before a tab change.
    if (!m_Initialised)
        OnInitDialog();
    QWidget::showEvent(event);
}

void CConfig_Report::hideEvent(QHideEvent* event) {
    // Only the page's copies change here; the handlers have already written the pending fields.
    if (m_Initialised)
        DoDataExchange(true);
    QWidget::hideEvent(event);
}

// ---- CS ----

CConfig_CRC_C::CConfig_CRC_C(CAppData& data, QWidget* parent) : QWidget(parent), m_Data(data) {
    m_Built = res::BuildDialog(*res::FindDialogTemplate(res::kChecksumPageTemplate), this);
    setFixedSize(m_Built.clientSize);

    // These numbers are stored as the checksum mode, and PushRadio later reads that mode as a
    // button position. They must therefore follow the order of the buttons in the template.
    const std::pair<int, std::int32_t> choices[] = {
        {kIdCalculated, 0}, {kIdDevelopment, 1}, {kIdFileValue, 2}};
    for (const auto& [id, choice] : choices) {
        connect(static_cast<QAbstractButton*>(Control(id)), &QAbstractButton::clicked, this,
                [this, choice = choice] { OnChecksumChoice(choice); });
    }
}

CConfig_CRC_C::~CConfig_CRC_C() = default;

void CConfig_CRC_C::DoDataExchange(bool saveAndValidate) {
    // Groups are found by position, checksum first and run command second, so the template has to
    // define both in that order.
    QButtonGroup* checksum = m_Built.radioGroups.value(0);
    QButtonGroup* command = m_Built.radioGroups.value(1);
    if (saveAndValidate) {
        m_ChecksumChoice = PullRadio(checksum);
        m_RunCommandChoice = PullRadio(command);
    } else {
        PushRadio(checksum, m_ChecksumChoice);
        PushRadio(command, m_RunCommandChoice);
    }
}

void CConfig_CRC_C::OnInitDialog() {
    m_Initialised = true;
    m_ChecksumChoice = m_Data.m_ChecksumMode;
    m_RunCommandChoice = m_Data.m_RunCommand;
    // The run command has no visible control on this page.
    for (int id : {kIdRunFromZero, kIdSoftwareReset, kIdCommandFrame, kIdChecksumFrame})
        Control(id)->hide();
    DoDataExchange(false);
}

// The choice comes with the clicked button, so nothing is pulled; m_ChecksumChoice catches up when
// the page is hidden.
void CConfig_CRC_C::OnChecksumChoice(std::int32_t choice) {
    m_Data.m_PendingChecksumMode = choice;
    m_Data.m_PendingLastPage = 1;
}

void CConfig_CRC_C::showEvent(QShowEvent* event) {
    if (!m_Initialised)
        OnInitDialog();
    QWidget::showEvent(event);
}

void CConfig_CRC_C::hideEvent(QHideEvent* event) {
    if (m_Initialised)
        DoDataExchange(true);
    QWidget::hideEvent(event);
}
