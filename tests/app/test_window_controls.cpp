// The window as it is built: every control's name, kind, parent, place, caption, look and state,
// read back from the widgets themselves and compared with a table kept here.
#include "recorded_window_fixture.h"

#include "common_dialog.h"
#include "find_control.h"
#include "directory_edit.h"
#include "web_links.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QStatusBar>
#include <QTest>

#include <optional>

namespace {

enum Look : unsigned {
    None = 0,
    Checked = 1u << 0,
    Disabled = 1u << 1,
    Hidden = 1u << 2,
    ReadOnly = 1u << 3,
};

struct FontLook {
    const char* family;
    int pixelSize;
    bool bold;
};

struct Expected {
    const char* name;
    const char* qtClass;
    const char* parent;  // nullptr: the window
    QRect geometry;
    const char* caption;  // the title of a group box, the text of labels, buttons and edits
    std::optional<QRgb> textColour = std::nullopt;
    std::optional<FontLook> font = std::nullopt;
    unsigned look = None;
};

const QString kMaker = kMakerWebAddress;
constexpr QRgb kBlue = 0x0000FF;
const FontLook kLogoFont{"宋体-PUA", 21, true};
const FontLook kVersionFont{"宋体", 12, true};
const FontLook kFolderFieldFont{"MS Sans Serif", 12, false};

// The status bar and the common dialog have no place in the table; they are checked apart.
const std::vector<Expected>& expectedControls() {
    static const std::vector<Expected> rows = {
        {"分组框7", "QGroupBox", nullptr, {8, 8, 104, 40}, ""},
        {"透明标签2", "TransparentLabel", "分组框7", {8, 0, 96, 48}, "Zelvo正版", 0xFF0000, kLogoFont},
        {"分组框6", "QGroupBox", nullptr, {112, 0, 288, 112}, ""},
        {"图片框1", "QLabel", "分组框6", {8, 16, 272, 80}, ""},
        {"分组框1", "QGroupBox", nullptr, {9, 48, 103, 56}, ""},
        {"单选框6", "QRadioButton", "分组框1", {16, 16, 80, 24}, "单一文件", {}, {}, Checked | Disabled},
        {"单选框7", "QRadioButton", "分组框1", {280, 760, 80, 24}, "文件夹", {}, {}, Disabled},
        {"分组框2", "QGroupBox", nullptr, {9, 108, 384, 96}, "Zelvo科技"},
        {"透明标签3", "TransparentLabel", "分组框2", {15, 20, 120, 16}, "选择要转换的图片：", kBlue},
        {"编辑框_源文件", "QLineEdit", "分组框2", {128, 17, 175, 16}, "", 0xFF0000, {}, ReadOnly},
        {"按钮2", "QPushButton", "分组框2", {320, 14, 56, 21}, "打开..."},
        {"透明标签4", "TransparentLabel", "分组框2", {15, 36, 96, 16}, "转换完保存位置：", kBlue},
        {"编辑框_目标路径", "QLineEdit", "分组框2", {128, 41, 175, 16}, "", 0xFF00FF, {}, ReadOnly},
        {"按钮3", "QPushButton", "分组框2", {320, 38, 56, 21}, "浏览..."},
        {"透明标签5", "TransparentLabel", "分组框2", {15, 60, 96, 24}, "转换图片的名称：", kBlue},
        {"编辑框_文件名", "QLineEdit", "分组框2", {128, 65, 96, 16}, "", 0xFF5080},
        {"透明标签1", "TransparentLabel", "分组框2", {231, 68, 80, 16}, "转换的格式为：", kBlue},
        {"透明标签1_扩展名", "TransparentLabel", "分组框2", {311, 68, 56, 16}, "", 0x000000},
        {"分组框3", "QGroupBox", nullptr, {80, 718, 385, 154}, "", {}, {}, Hidden},
        {"标签5", "QLabel", "分组框3", {8, 14, 80, 24}, "源文件夹路径"},
        {"目录编辑框2", "DirectoryEdit", "分组框3", {96, 18, 281, 21}, nullptr, {}, kFolderFieldFont},
        {"标签6", "QLabel", "分组框3", {8, 54, 88, 24}, "保存文件夹路径"},
        {"目录编辑框1", "DirectoryEdit", "分组框3", {96, 54, 281, 21}, nullptr, {}, kFolderFieldFont},
        {"标签7", "QLabel", "分组框3", {8, 94, 80, 24}, "命名规则"},
        {"组合框1", "QComboBox", "分组框3", {96, 94, 100, 20}, nullptr},
        {"选择框1", "QCheckBox", "分组框3", {225, 94, 120, 24}, "寻找子文件夹"},
        {"标签8", "QLabel", "分组框3", {8, 126, 97, 16}, "欲转换文件的格式"},
        {"选择框2", "QCheckBox", "分组框3", {111, 122, 48, 24}, ".bmp"},
        {"选择框3", "QCheckBox", "分组框3", {164, 122, 48, 24}, ".jpg"},
        {"选择框4", "QCheckBox", "分组框3", {217, 122, 48, 24}, ".gif"},
        {"选择框5", "QCheckBox", "分组框3", {270, 122, 56, 24}, ".tiff"},
        {"选择框6", "QCheckBox", "分组框3", {334, 122, 48, 24}, ".png"},
        {"分组框4", "QGroupBox", nullptr, {8, 208, 384, 56}, "选择转换图片的格式"},
        {"透明标签6", "TransparentLabel", "分组框4", {8, 16, 72, 24}, "图片格式为：", kBlue},
        {"单选框1", "QRadioButton", "分组框4", {83, 19, 40, 16}, "bmp"},
        {"单选框2", "QRadioButton", "分组框4", {131, 19, 40, 16}, "jpg"},
        {"单选框3", "QRadioButton", "分组框4", {179, 19, 40, 16}, "gif"},
        {"单选框4", "QRadioButton", "分组框4", {227, 19, 44, 16}, "tiff"},
        {"单选框5", "QRadioButton", "分组框4", {275, 19, 40, 16}, "png", {}, {}, Checked},
        {"按钮1", "QPushButton", "分组框4", {324, 16, 56, 21}, "开始转换"},
        {"分组框5", "QGroupBox", nullptr, {8, 280, 384, 112}, "信息"},
        {"透明标签7", "TransparentLabel", "分组框5", {16, 16, 240, 24}, "请认准Zelvo软件官方 ", 0xFF0000},
        {"透明标签8", "TransparentLabel", "分组框5", {16, 40, 232, 24}, "Zelvo软件官方友情合作Tarsin", 0xFF00FF},
        {"透明标签9", "TransparentLabel", "分组框5", {16, 56, 264, 32}, "此软件为图片格式转换器 用起来方便无比！", 0x5830E0},
        {"透明标签11", "TransparentLabel", "分组框5", {16, 80, 144, 24}, "更多精彩尽在Tarsin官网", 0xFF8000},
        {"透明标签10", "TransparentLabel", "分组框5", {184, 88, 88, 24}, "型号;v.50", 0x606060, kVersionFont},
        {"分组框8", "QGroupBox", "分组框5", {256, 16, 120, 88}, "官方"},
        {"按钮4", "QPushButton", "分组框8", {8, 16, 104, 32}, "Zelvo官方网站"},
        {"按钮5", "QPushButton", "分组框8", {8, 48, 104, 32}, "Tarsin网站"},
    };
    return rows;
}

QString expectedCaption(const Expected& row) {
    QString caption = QString::fromUtf8(row.caption);
    if (QByteArray(row.name) == "透明标签7") {
        caption += kMaker;
    }
    return caption;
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

TEST_F(ControlsTest, EveryControlHasItsKindParentPlaceCaptionAndState) {
    for (const Expected& row : expectedControls()) {
        SCOPED_TRACE(row.name);
        QWidget* control = findControl(*window, row.name);
        ASSERT_NE(control, nullptr);
        EXPECT_STREQ(control->metaObject()->className(), row.qtClass);
        QWidget* parent = control->parentWidget();
        if (row.parent) {
            ASSERT_NE(parent, nullptr);
            EXPECT_EQ(parent->objectName(), QString::fromUtf8(row.parent));
        } else {
            EXPECT_EQ(parent, window.get());
        }
        EXPECT_EQ(control->geometry(), row.geometry);
        if (row.caption) {
            EXPECT_EQ(captionOf(control), expectedCaption(row));
        }
        EXPECT_EQ(control->isEnabled(), !(row.look & Disabled));
        EXPECT_EQ(control->isHidden(), bool(row.look & Hidden));
        if (auto* button = qobject_cast<QAbstractButton*>(control)) {
            EXPECT_EQ(button->isChecked(), bool(row.look & Checked));
        }
        if (auto* edit = qobject_cast<QLineEdit*>(control)) {
            EXPECT_EQ(edit->isReadOnly(), bool(row.look & ReadOnly));
        }
    }
}

TEST_F(ControlsTest, ColoursAndFontsHoldUnderAnApplicationStyleSheet) {
    // A skin restyles the whole application; the looks of the design must stay.
    for (const bool skinned : {false, true}) {
        AppStyleSheet sheet(skinned ? QStringLiteral("QWidget { color: #00ff00; background-color: #202020;"
                                                     " font: 30px \"DejaVu Serif\"; }")
                                    : QString());
        for (const Expected& row : expectedControls()) {
            SCOPED_TRACE(std::string(row.name) + (skinned ? " skinned" : " plain"));
            QWidget* control = findControl(*window, row.name);
            ASSERT_NE(control, nullptr);
            if (row.textColour) {
                EXPECT_EQ(textColourOf(control), QColor::fromRgb(*row.textColour));
            }
            if (auto* edit = qobject_cast<QLineEdit*>(control)) {
                EXPECT_EQ(edit->palette().color(QPalette::Base), QColor(Qt::white));
            }
            if (row.font) {
                const QFont font = control->font();
                EXPECT_EQ(font.family(), QString::fromUtf8(row.font->family));
                EXPECT_EQ(font.pixelSize(), row.font->pixelSize);
                EXPECT_EQ(font.weight(), row.font->bold ? QFont::Bold : QFont::Normal);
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
    EXPECT_EQ(dialog->filter(), QStringLiteral("(*.bmp;*.jpg;*.gif;*.tiff;*.png)|*.bmp;*.jpg;*.gif;*.tiff;*.png"));
}

}  // namespace
