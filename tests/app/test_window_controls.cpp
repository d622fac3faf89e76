// The window as it is built: every control's kind, parent, place, caption, look and state, read
// back from the widgets themselves and held against the rows of the control table.
#include "recorded_window_fixture.h"

#include "common_dialog.h"
#include "find_control.h"
#include "directory_edit.h"
#include "control_table.h"
#include "format_table.h"
#include "web_links.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QRadioButton>
#include <QSet>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QStatusBar>
#include <QTest>

#include <optional>

namespace {

using namespace window_table;

const QString kMaker = kMakerWebAddress;

// The Qt class each kind of control is built as.
const char* qtClassOf(Kind kind) {
    switch (kind) {
    case Kind::GroupBox: return "QGroupBox";
    case Kind::Label: return "QLabel";
    case Kind::TransparentLabel: return "TransparentLabel";
    case Kind::Edit: return "QLineEdit";
    case Kind::Button: return "QPushButton";
    case Kind::Radio: return "QRadioButton";
    case Kind::Check: return "QCheckBox";
    case Kind::Combo: return "QComboBox";
    case Kind::DirectoryEdit: return "DirectoryEdit";
    case Kind::Picture: return "QLabel";
    case Kind::StatusBar: return "QStatusBar";
    default: return "";
    }
}

// The rows that stand for widgets: all but the common dialog, which is no widget.
std::vector<ControlRow> widgetRows() {
    std::vector<ControlRow> rows = controlRows();
    std::erase_if(rows, [](const ControlRow& row) { return row.kind == Kind::CommonDialog; });
    return rows;
}

QString expectedCaption(const ControlRow& row) {
    return QString::fromUtf8(row.caption) + ((row.state & AppendMakerAddress) ? kMaker : QString());
}

std::optional<QString> captionOf(QWidget* widget) {
    if (auto* box = qobject_cast<QGroupBox*>(widget)) return box->title();
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
    return std::nullopt;
}

// The colour a control's text is drawn in: edits draw with Text, the others with WindowText.
QColor textColourOf(QWidget* widget) {
    widget->ensurePolished();
    const auto role = qobject_cast<QLineEdit*>(widget) ? QPalette::Text : QPalette::WindowText;
    return widget->palette().color(role);
}

// Sets an application-wide style sheet, as the skin engine does, for the life of the guard.
class AppStyleSheet {
public:
    explicit AppStyleSheet(const QString& sheet) : m_previous(qApp->styleSheet()) { qApp->setStyleSheet(sheet); }
    ~AppStyleSheet() { qApp->setStyleSheet(m_previous); }

private:
    QString m_previous;
};

using ControlsTest = WindowTest;

// The window as Qt reports it after building, held against the table's own rows: the count and
// unique names, then each control's kind, parent, place, caption and state.
TEST_F(ControlsTest, EveryControlIsBuiltAsItsRowSays) {
    const std::vector<ControlRow> rows = controlRows();
    EXPECT_EQ(rows.size(), 51u);
    QSet<QString> names;
    for (const ControlRow& row : rows) {
        names.insert(QString::fromUtf8(row.name));
    }
    EXPECT_EQ(names.size(), qsizetype(rows.size())) << "every name once";

    for (const ControlRow& row : widgetRows()) {
        SCOPED_TRACE(row.name);
        QWidget* control = findControl(*window, row.name);
        ASSERT_NE(control, nullptr);
        EXPECT_STREQ(control->metaObject()->className(), qtClassOf(row.kind));
        QWidget* parent = control->parentWidget();
        if (row.parent) {
            ASSERT_NE(parent, nullptr);
            EXPECT_EQ(parent->objectName(), QString::fromUtf8(row.parent));
        } else {
            EXPECT_EQ(parent, window.get());
        }
        if (row.kind != Kind::StatusBar) {
            EXPECT_EQ(control->geometry(), QRect(row.left, row.top, row.width, row.height));
        }
        if (const auto caption = captionOf(control); caption && row.kind != Kind::Picture) {
            EXPECT_EQ(*caption, expectedCaption(row));
        }
        EXPECT_EQ(control->isEnabled(), !(row.state & Disabled));
        EXPECT_EQ(control->isHidden(), bool(row.state & Hidden));
        if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            EXPECT_EQ(button->isChecked(), bool(row.state & Checked));
        }
        if (auto* edit = qobject_cast<QLineEdit*>(control)) {
            EXPECT_EQ(edit->isReadOnly(), bool(row.state & ReadOnly));
        }
    }
}

// The rows made from the format table: one radio button and one source box per format, the
// last format's button checked, the open dialog listing every format's mask (its exact text is
// checked below).
TEST_F(ControlsTest, FormatControlsComeFromTheFormatTable) {
    const auto& controls = window->controls();
    const auto formats = imageFormats();
    ASSERT_EQ(controls.formatButtons.size(), formats.size());
    ASSERT_EQ(controls.sourceFormats.size(), formats.size());
    QStringList masks;
    for (std::size_t i = 0; i < formats.size(); ++i) {
        SCOPED_TRACE(formats[i].name);
        QRadioButton* radio = controls.formatButtons[i].second;
        EXPECT_EQ(radio->objectName(), QString::fromUtf8(formats[i].radioName));
        EXPECT_EQ(radio->text(), QString::fromUtf8(formats[i].radioCaption));
        EXPECT_EQ(radio->isChecked(), i + 1 == formats.size());
        QCheckBox* box = controls.sourceFormats[i].second;
        EXPECT_EQ(box->objectName(), QString::fromUtf8(formats[i].sourceBoxName));
        EXPECT_EQ(box->text(), QString::fromLatin1(formats[i].extension));
        EXPECT_FALSE(box->isChecked());
        masks << u'*' + QString::fromLatin1(formats[i].extension);
    }
    auto* dialog = window->findChild<CommonDialog*>(QStringLiteral("通用对话框1"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->filter(), u'(' + masks.join(u';') + QStringLiteral(")|") + masks.join(u';'));
}

TEST_F(ControlsTest, ColoursAndFontsHoldUnderAnApplicationStyleSheet) {
    // A skin restyles the whole application; the looks of the design must stay.
    for (const bool skinned : {false, true}) {
        AppStyleSheet sheet(skinned ? QStringLiteral("QWidget { color: #00ff00; background-color: #202020;"
                                                     " font: 30px \"DejaVu Serif\"; }")
                                    : QString());
        for (const ControlRow& row : widgetRows()) {
            SCOPED_TRACE(std::string(row.name) + (skinned ? " skinned" : " plain"));
            QWidget* control = findControl(*window, row.name);
            ASSERT_NE(control, nullptr);
            if (row.textRgb != kNoColour) {
                EXPECT_EQ(textColourOf(control), QColor::fromRgb(QRgb(row.textRgb)));
            }
            if (auto* edit = qobject_cast<QLineEdit*>(control)) {
                EXPECT_EQ(edit->palette().color(QPalette::Base), QColor(Qt::white));
            }
            if (row.font != Font::Inherited) {
                const QFont font = control->font();
                const QFont expected = fontOf(row.font);
                EXPECT_EQ(font.family(), expected.family());
                EXPECT_EQ(font.pixelSize(), expected.pixelSize());
                EXPECT_EQ(font.weight(), expected.weight());
            }
        }
        auto* combo = findControl<QComboBox>(*window, "组合框1");
        combo->ensurePolished();
        EXPECT_EQ(combo->palette().color(QPalette::Base), QColor(Qt::white));
    }
}

TEST_F(ControlsTest, DesignFontsMapToAnInstalledChineseFont) {
    for (const char* family : {"宋体-PUA", "宋体", "MS Sans Serif"}) {
        SCOPED_TRACE(family);
        EXPECT_TRUE(QFont::substitutes(QString::fromUtf8(family)).contains(QStringLiteral("WenQuanYi Micro Hei"), Qt::CaseInsensitive));
    }
}

TEST_F(ControlsTest, WindowHasItsCaptionPlaceSizeAndIcon) {
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Zelvo科技图片格式转换器 官网") + kMaker);
    EXPECT_EQ(window->pos(), QPoint(50, 50));
    EXPECT_EQ(window->frameGeometry().size(), QSize(415, 446));
    EXPECT_EQ(window->outerSize(), QSize(415, 446));
    // Not resizable by the user.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    EXPECT_EQ(window->windowIcon().pixmap(72, 72).size(), QSize(72, 72));

    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    EXPECT_EQ(window->frameGeometry().size(), QSize(415, 446));
    EXPECT_EQ(window->pos(), QPoint(50, 50));
}

TEST_F(ControlsTest, BannerFillsThePictureBox) {
    auto* picture = findControl<QLabel>(*window, "图片框1");
    ASSERT_NE(picture, nullptr);
    const QPixmap banner = picture->pixmap();
    ASSERT_FALSE(banner.isNull());
    // Scaled to fit 272 x 80 without distortion: one side touches the box, none passes it.
    EXPECT_LE(banner.width(), 272);
    EXPECT_LE(banner.height(), 80);
    EXPECT_TRUE(banner.width() == 272 || banner.height() == 80);
    EXPECT_NEAR(double(banner.width()) / banner.height(), 266.0 / 89.0, 0.05);
}

TEST_F(ControlsTest, StatusBarIsDockedAtTheBottomWithOneEmptyPane) {
    auto* bar = findControl<QStatusBar>(*window, "状态条1");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->parentWidget(), window.get());
    EXPECT_EQ(bar->geometry(), QRect(0, window->height() - 20, window->width(), 20));
    QLabel* pane = window->controls().statusPane;
    EXPECT_EQ(pane->parentWidget(), bar);
    EXPECT_EQ(pane->text(), QString());
    EXPECT_EQ(bar->findChildren<QLabel*>().size(), 1) << "one text pane";

    for (const int outerHeight : {258, 308, 446}) {
        SCOPED_TRACE(outerHeight);
        window->setOuterSize(QSize(415, outerHeight));
        EXPECT_EQ(bar->geometry(), QRect(0, window->height() - 20, window->width(), 20));
    }
}

TEST_F(ControlsTest, FolderPanelFieldsStartEmpty) {
    auto* combo = findControl<QComboBox>(*window, "组合框1");
    ASSERT_NE(combo, nullptr);
    EXPECT_FALSE(combo->isEditable());
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0), QStringLiteral("使用源文件名"));
    EXPECT_EQ(combo->itemText(1), QStringLiteral("根据转换顺序"));
    EXPECT_EQ(combo->currentIndex(), -1);

    for (const char* name : {"目录编辑框1", "目录编辑框2"}) {
        SCOPED_TRACE(name);
        auto* folder = findControl<DirectoryEdit>(*window, name);
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ(folder->browserTitle(), QStringLiteral("请选择一个文件夹："));
        EXPECT_EQ(folder->path(), QString());
    }
}

TEST_F(ControlsTest, CommonDialogCarriesTheImageFilter) {
    auto* dialog = window->findChild<CommonDialog*>(QStringLiteral("通用对话框1"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parent(), window.get());
    EXPECT_EQ(dialog->filter(),
              QStringLiteral("(*.bmp;*.jpg;*.gif;*.tiff;*.png)|*.bmp;*.jpg;*.gif;*.tiff;*.png"));
}

}  // namespace
