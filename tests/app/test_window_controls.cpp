// The window as it is built: every control where a user can reach and read it, the format controls
// naming what they convert, looks that hold under a skin, the window itself.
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
    std::vector<ControlRow> rows(controlRows().begin(), controlRows().end());
    std::erase_if(rows, [](const ControlRow& row) { return row.kind == Kind::CommonDialog; });
    return rows;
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

bool takesInput(QWidget* control) {
    return qobject_cast<QAbstractButton*>(control) || qobject_cast<QLineEdit*>(control) ||
           qobject_cast<QComboBox*>(control) || qobject_cast<DirectoryEdit*>(control);
}

// What a user meets in the built window: each of the 51 controls once, of its kind; every control
// that takes a click or typing lies whole inside its frame (the folder option, kept out of sight
// on purpose, aside) and under no other one that is shown.
TEST_F(ControlsTest, EveryControlCanBeReachedAndReadWhereItStands) {
    window->onCreated();
    QSet<QString> names;
    for (const ControlRow& row : controlRows()) {
        names.insert(QString::fromUtf8(row.name));
        SCOPED_TRACE(row.name);
        if (row.kind == Kind::CommonDialog) {
            EXPECT_NE(window->findChild<CommonDialog*>(QString::fromUtf8(row.name)), nullptr);
            continue;
        }
        QWidget* control = findControl(*window, row.name);
        ASSERT_NE(control, nullptr);
        EXPECT_STREQ(control->metaObject()->className(), qtClassOf(row.kind));
    }
    EXPECT_EQ(names.size(), 51);

    std::vector<std::pair<QWidget*, QRect>> placed;  // in the window's coordinates
    for (const ControlRow& row : widgetRows()) {
        QWidget* control = findControl(*window, row.name);
        if (!takesInput(control) || QLatin1String(row.name) == QLatin1String("单选框7")) {
            continue;
        }
        SCOPED_TRACE(row.name);
        QWidget* frame = control->parentWidget();
        ASSERT_NE(frame, window.get()) << "every input control sits in a frame";
        EXPECT_TRUE(frame->rect().contains(control->geometry()))
            << "at " << control->geometry().x() << "," << control->geometry().y();
        placed.emplace_back(control, QRect(control->mapTo(window.get(), QPoint(0, 0)), control->size()));
    }
    for (std::size_t i = 0; i < placed.size(); ++i) {
        for (std::size_t j = i + 1; j < placed.size(); ++j) {
            const bool bothShown = placed[i].first->isVisibleTo(window.get()) &&
                                   placed[j].first->isVisibleTo(window.get());
            EXPECT_FALSE(bothShown && placed[i].second.intersects(placed[j].second))
                << qPrintable(placed[i].first->objectName()) << " covers "
                << qPrintable(placed[j].first->objectName());
        }
    }
}

// The format row and the batch's source boxes say what the conversion does: one button and one
// box per target, left to right in the targets' order; a button names the extension its outputs
// get, a box the extension the batch looks for; the last button starts checked.
TEST_F(ControlsTest, FormatControlsNameWhatTheyConvert) {
    const auto& controls = window->controls();
    const auto formats = imageFormats();
    ASSERT_EQ(controls.formatButtons.size(), formats.size());
    ASSERT_EQ(controls.sourceFormats.size(), formats.size());
    for (std::size_t i = 0; i < formats.size(); ++i) {
        const std::int32_t index = formats[i].index;
        SCOPED_TRACE(formats[i].name());
        const auto [buttonIndex, radio] = controls.formatButtons[i];
        const auto [boxIndex, box] = controls.sourceFormats[i];
        EXPECT_EQ(buttonIndex, index);
        EXPECT_EQ(boxIndex, index);
        EXPECT_EQ(u'.' + radio->text(), targetExtension(index));
        EXPECT_EQ(box->text(), targetExtension(index));
        EXPECT_EQ(radio->isChecked(), i + 1 == formats.size());
        EXPECT_FALSE(box->isChecked());
        if (i > 0) {
            EXPECT_GT(radio->x(), controls.formatButtons[i - 1].second->x());
            EXPECT_GT(box->x(), controls.sourceFormats[i - 1].second->x());
        }
    }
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

// The design's entry first, in force when the dialog opens; then every picture the program reads.
TEST_F(ControlsTest, CommonDialogCarriesTheImageFilter) {
    auto* dialog = window->findChild<CommonDialog*>(QStringLiteral("通用对话框1"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->parent(), window.get());
    const QStringList entries = dialog->filter().split(u'|');
    ASSERT_EQ(entries.size(), 4);
    EXPECT_EQ(entries[0] + u'|' + entries[1],
              QStringLiteral("(*.bmp;*.jpg;*.gif;*.tiff;*.png)|*.bmp;*.jpg;*.gif;*.tiff;*.png"));
    const QString all = readablePatterns().join(u';');
    EXPECT_EQ(entries[2], QStringLiteral("所有支持的图片(") + all + u')');
    EXPECT_EQ(entries[3], all);
    for (const char* pattern : {"*.bmp", "*.jpg", "*.jpeg", "*.gif", "*.tiff", "*.tif", "*.png", "*.ico"}) {
        EXPECT_TRUE(entries[3].split(u';').contains(QLatin1String(pattern))) << pattern;
    }
}

}  // namespace
