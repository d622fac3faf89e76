#include "control_table.h"

#include "common_dialog.h"
#include "controls.h"
#include "directory_edit.h"
#include "format_table.h"
#include "web_links.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFont>
#include <QGroupBox>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>

#include <array>
#include <cstdint>
#include <vector>

namespace {

using namespace window_table;

constexpr const char* kFolderBrowserTitle = "请选择一个文件夹：";

// Containers come before what they hold. Places are relative to the parent's top-left corner
// (the client area for the window's own children).
constexpr std::array kControls = std::to_array<ControlRow>({
    {"分组框7", Kind::GroupBox, nullptr, 8, 8, 104, 40, ""},
    {"透明标签2", Kind::TransparentLabel, "分组框7", 8, 0, 96, 48, "Zelvo正版", 0xFF0000, Font::Pua21Bold},
    {"分组框6", Kind::GroupBox, nullptr, 112, 0, 288, 112, ""},
    {"图片框1", Kind::Picture, "分组框6", 8, 16, 272, 80, "", kNoColour, Font::Inherited, Plain, ":/zelvo/banner.jpg"},
    {"分组框1", Kind::GroupBox, nullptr, 9, 48, 103, 56, ""},
    {"单选框6", Kind::Radio, "分组框1", 16, 16, 80, 24, "单一文件", kNoColour, Font::Inherited, Checked | Disabled},
    // Outside its frame and below the window on purpose: the folder mode is not offered.
    {"单选框7", Kind::Radio, "分组框1", 280, 760, 80, 24, "文件夹", kNoColour, Font::Inherited, Disabled},
    {"分组框2", Kind::GroupBox, nullptr, 9, 108, 384, 96, "Zelvo科技"},
    {"透明标签3", Kind::TransparentLabel, "分组框2", 15, 20, 120, 16, "选择要转换的图片：", 0x0000FF},
    {"编辑框_源文件", Kind::Edit, "分组框2", 128, 17, 175, 16, "", 0xFF0000, Font::Inherited, ReadOnly | WhiteBackground},
    {"按钮2", Kind::Button, "分组框2", 320, 14, 56, 21, "打开..."},
    {"透明标签4", Kind::TransparentLabel, "分组框2", 15, 36, 96, 16, "转换完保存位置：", 0x0000FF},
    {"编辑框_目标路径", Kind::Edit, "分组框2", 128, 41, 175, 16, "", 0xFF00FF, Font::Inherited, ReadOnly | WhiteBackground},
    {"按钮3", Kind::Button, "分组框2", 320, 38, 56, 21, "浏览..."},
    {"透明标签5", Kind::TransparentLabel, "分组框2", 15, 60, 96, 24, "转换图片的名称：", 0x0000FF},
    {"编辑框_文件名", Kind::Edit, "分组框2", 128, 65, 96, 16, "", 0xFF5080, Font::Inherited, WhiteBackground},
    {"透明标签1", Kind::TransparentLabel, "分组框2", 231, 68, 80, 16, "转换的格式为：", 0x0000FF},
    {"透明标签1_扩展名", Kind::TransparentLabel, "分组框2", 311, 68, 56, 16, "", 0x000000},
    // Stored far below the window; the created event brings it up to its working place.
    {"分组框3", Kind::GroupBox, nullptr, 80, 718, 385, 154, "", kNoColour, Font::Inherited, Hidden},
    {"标签5", Kind::Label, "分组框3", 8, 14, 80, 24, "源文件夹路径"},
    {"目录编辑框2", Kind::DirectoryEdit, "分组框3", 96, 18, 281, 21, "", kNoColour, Font::MsSansSerif, Plain, kFolderBrowserTitle},
    {"标签6", Kind::Label, "分组框3", 8, 54, 88, 24, "保存文件夹路径"},
    {"目录编辑框1", Kind::DirectoryEdit, "分组框3", 96, 54, 281, 21, "", kNoColour, Font::MsSansSerif, Plain, kFolderBrowserTitle},
    {"标签7", Kind::Label, "分组框3", 8, 94, 80, 24, "命名规则"},
    {"组合框1", Kind::Combo, "分组框3", 96, 94, 100, 20, "", kNoColour, Font::Inherited, WhiteBackground, "使用源文件名|根据转换顺序"},
    {"选择框1", Kind::Check, "分组框3", 225, 94, 120, 24, "寻找子文件夹"},
    {"标签8", Kind::Label, "分组框3", 8, 126, 97, 16, "欲转换文件的格式"},
    // The source formats, captioned with the extension each makes the batch look for.
    {"选择框2", Kind::Check, "分组框3", 111, 122, 48, 24, ".bmp"},
    {"选择框3", Kind::Check, "分组框3", 164, 122, 48, 24, ".jpg"},
    {"选择框4", Kind::Check, "分组框3", 217, 122, 48, 24, ".gif"},
    {"选择框5", Kind::Check, "分组框3", 270, 122, 56, 24, ".tiff"},
    {"选择框6", Kind::Check, "分组框3", 334, 122, 48, 24, ".png"},
    {"分组框4", Kind::GroupBox, nullptr, 8, 208, 384, 56, "选择转换图片的格式"},
    {"透明标签6", Kind::TransparentLabel, "分组框4", 8, 16, 72, 24, "图片格式为：", 0x0000FF},
    // The target formats. The last starts checked, as the created event makes it the target.
    {"单选框1", Kind::Radio, "分组框4", 83, 19, 40, 16, "bmp"},
    {"单选框2", Kind::Radio, "分组框4", 131, 19, 40, 16, "jpg"},
    {"单选框3", Kind::Radio, "分组框4", 179, 19, 40, 16, "gif"},
    {"单选框4", Kind::Radio, "分组框4", 227, 19, 44, 16, "tiff"},
    {"单选框5", Kind::Radio, "分组框4", 275, 19, 40, 16, "png", kNoColour, Font::Inherited, Checked},
    {"按钮1", Kind::Button, "分组框4", 324, 16, 56, 21, "开始转换"},
    {"分组框5", Kind::GroupBox, nullptr, 8, 280, 384, 112, "信息"},
    {"透明标签7", Kind::TransparentLabel, "分组框5", 16, 16, 240, 24, "请认准Zelvo软件官方 ", 0xFF0000, Font::Inherited, AppendMakerAddress},
    {"透明标签8", Kind::TransparentLabel, "分组框5", 16, 40, 232, 24, "Zelvo软件官方友情合作Tarsin", 0xFF00FF},
    {"透明标签9", Kind::TransparentLabel, "分组框5", 16, 56, 264, 32, "此软件为图片格式转换器 用起来方便无比！", 0x5830E0},
    {"透明标签11", Kind::TransparentLabel, "分组框5", 16, 80, 144, 24, "更多精彩尽在Tarsin官网", 0xFF8000},
    {"透明标签10", Kind::TransparentLabel, "分组框5", 184, 88, 88, 24, "型号;v.50", 0x606060, Font::Song12Bold},
    {"分组框8", Kind::GroupBox, "分组框5", 256, 16, 120, 88, "官方"},
    {"按钮4", Kind::Button, "分组框8", 8, 16, 104, 32, "Zelvo官方网站"},
    {"按钮5", Kind::Button, "分组框8", 8, 48, 104, 32, "Tarsin网站"},
    {"状态条1", Kind::StatusBar, nullptr, 0, 0, 0, kStatusBarHeight, ""},
    // Its filter lists the search mask of every format.
    {"通用对话框1", Kind::CommonDialog, nullptr, 0, 0, 0, 0, ""},
});

// Each target format's controls, by its value in the format table: its radio button in the
// format row, and its check box among the batch's source formats.
struct FormatControls {
    std::int32_t index;
    const char* radio;
    const char* sourceBox;
};
constexpr FormatControls kFormatControls[] = {
    {1, "单选框1", "选择框2"}, {2, "单选框2", "选择框3"}, {3, "单选框3", "选择框4"},
    {4, "单选框4", "选择框5"}, {5, "单选框5", "选择框6"},
};

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// Two entries, "description|patterns" each. First, and in force when the dialog opens, the
// design's own: the five targets, described by their patterns. Then every picture the program
// reads, read-only formats and second spellings (.jpeg, .tif) included.
QString openFileFilter() {
    const auto entry = [](const QString& description, const QStringList& patterns) {
        const QString list = patterns.join(u';');
        return description + u'(' + list + QStringLiteral(")|") + list;
    };
    return entry(QString(), targetPatterns()) + u'|' +
           entry(QStringLiteral("所有支持的图片"), readablePatterns());
}

// The skin engine restyles the whole application with a style sheet; a widget's own sheet wins
// over it, so the looks the design fixes per control go into one.
QString ownStyleSheet(const ControlRow& row, const QFont& font) {
    QStringList rules;
    if (row.kind == Kind::TransparentLabel) {
        rules << QStringLiteral("background: transparent;");
    }
    if (row.kind == Kind::Radio) {
        // The design's radio buttons are barely wider than their captions; a tight gap between
        // the round indicator and the caption keeps "bmp" and "png" whole.
        rules << QStringLiteral("spacing: 2px;");
    }
    if (row.textRgb != kNoColour) {
        rules << QStringLiteral("color: #%1;").arg(row.textRgb, 6, 16, QLatin1Char('0'));
    }
    if (row.state & WhiteBackground) {
        rules << QStringLiteral("background-color: #ffffff;");
    }
    if (row.font != Font::Inherited) {
        rules << QStringLiteral("font: %1 %2px \"%3\";")
                     .arg(font.bold() ? QStringLiteral("bold") : QStringLiteral("normal"))
                     .arg(font.pixelSize())
                     .arg(font.family());
    }
    return rules.join(QLatin1Char(' '));
}

QWidget* makeWidget(const ControlRow& row, QWidget* parent) {
    const QString caption = text(row.caption) + ((row.state & AppendMakerAddress) ? kMakerWebAddress : QString());
    switch (row.kind) {
    case Kind::GroupBox:
        return new QGroupBox(caption, parent);
    case Kind::Label:
        return new QLabel(caption, parent);
    case Kind::TransparentLabel: {
        auto* label = new TransparentLabel(parent);
        label->setText(caption);
        return label;
    }
    case Kind::Edit: {
        auto* edit = new QLineEdit(caption, parent);
        edit->setReadOnly(row.state & ReadOnly);
        return edit;
    }
    case Kind::Button:
        return new QPushButton(caption, parent);
    case Kind::Radio: {
        auto* radio = new QRadioButton(caption, parent);
        radio->setChecked(row.state & Checked);
        return radio;
    }
    case Kind::Check: {
        auto* check = new QCheckBox(caption, parent);
        check->setChecked(row.state & Checked);
        return check;
    }
    case Kind::Combo: {
        auto* combo = new QComboBox(parent);
        combo->addItems(text(row.detail).split(QLatin1Char('|')));
        // No naming rule is chosen until the user picks one.
        combo->setCurrentIndex(-1);
        return combo;
    }
    case Kind::DirectoryEdit: {
        auto* edit = new DirectoryEdit(parent);
        edit->setBrowserTitle(text(row.detail));
        return edit;
    }
    case Kind::Picture: {
        auto* picture = new QLabel(parent);
        const QPixmap banner(text(row.detail));
        picture->setAlignment(Qt::AlignCenter);
        picture->setPixmap(banner.scaled(row.width, row.height, Qt::KeepAspectRatio,
                                         Qt::SmoothTransformation));
        return picture;
    }
    case Kind::StatusBar: {
        auto* bar = new QStatusBar(parent);
        bar->setSizeGripEnabled(false);
        auto* pane = new QLabel(bar);
        pane->setProperty("statusPane", 0);
        bar->addWidget(pane, 1);
        return bar;
    }
    case Kind::CommonDialog:
        // No widget: the dialog is made apart.
        break;
    }
    return nullptr;
}

}  // namespace

namespace window_table {

QFont fontOf(Font font) {
    QFont result;
    switch (font) {
    case Font::Inherited:
        break;
    case Font::Pua21Bold:
        result = QFont(text("宋体-PUA"));
        result.setPixelSize(21);
        result.setWeight(QFont::Bold);
        break;
    case Font::Song12Bold:
        result = QFont(text("宋体"));
        result.setPixelSize(12);
        result.setWeight(QFont::Bold);
        break;
    case Font::MsSansSerif:
        result = QFont(QStringLiteral("MS Sans Serif"));
        result.setPixelSize(12);
        break;
    }
    return result;
}

std::span<const ControlRow> controlRows() {
    return kControls;
}

}  // namespace window_table

void registerFontSubstitutions() {
#if defined(_WIN32)
    // Chinese Windows has 宋体 under its English name SimSun too; elsewhere the first Chinese
    // font found of the usual ones stands in. MS Sans Serif is on every Windows.
    const QStringList chinese = {QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
                                 QStringLiteral("Microsoft YaHei"), QStringLiteral("SimHei"),
                                 QStringLiteral("Microsoft JhengHei"), QStringLiteral("MingLiU"),
                                 QStringLiteral("WenQuanYi Micro Hei")};
    for (const char* family : {"宋体-PUA", "宋体"}) {
        QFont::insertSubstitutions(text(family), chinese);
    }
#else
    const QString chinese = QStringLiteral("WenQuanYi Micro Hei");
    for (const char* family : {"宋体-PUA", "宋体", "MS Sans Serif"}) {
        QFont::insertSubstitution(text(family), chinese);
    }
#endif
}

namespace {

// The built control of that name as a T; a missing one, or one of another kind, is a fault in
// the table above, so the window is not built on without it.
template <class T>
T* builtControl(const QHash<QString, QObject*>& built, const char* name) {
    T* control = qobject_cast<T*>(built.value(text(name)));
    if (!control) {
        qFatal("The window has no control %s of the expected kind", name);
    }
    return control;
}

WindowControls typedControls(const QHash<QString, QObject*>& built) {
    WindowControls c;
    c.singleFileMode = builtControl<QRadioButton>(built, "单选框6");
    c.folderMode = builtControl<QRadioButton>(built, "单选框7");
    c.singleFilePanel = builtControl<QGroupBox>(built, "分组框2");
    c.folderPanel = builtControl<QGroupBox>(built, "分组框3");
    c.sourceFile = builtControl<QLineEdit>(built, "编辑框_源文件");
    c.destinationFolder = builtControl<QLineEdit>(built, "编辑框_目标路径");
    c.fileName = builtControl<QLineEdit>(built, "编辑框_文件名");
    c.extension = builtControl<QLabel>(built, "透明标签1_扩展名");
    c.openButton = builtControl<QAbstractButton>(built, "按钮2");
    c.browseButton = builtControl<QAbstractButton>(built, "按钮3");
    c.openDialog = builtControl<CommonDialog>(built, "通用对话框1");
    c.sourceFolder = builtControl<DirectoryEdit>(built, "目录编辑框2");
    c.batchDestination = builtControl<DirectoryEdit>(built, "目录编辑框1");
    c.namingRule = builtControl<QComboBox>(built, "组合框1");
    c.searchSubfolders = builtControl<QCheckBox>(built, "选择框1");
    c.startButton = builtControl<QAbstractButton>(built, "按钮1");
    c.formatRow.push_back(builtControl<QWidget>(built, "透明标签6"));
    for (const FormatControls& format : kFormatControls) {
        c.sourceFormats.emplace_back(format.index, builtControl<QCheckBox>(built, format.sourceBox));
        auto* button = builtControl<QRadioButton>(built, format.radio);
        c.formatButtons.emplace_back(format.index, button);
        c.formatRow.push_back(button);
    }
    c.formatRow.push_back(c.startButton);
    c.linkButton = builtControl<QAbstractButton>(built, "按钮4");
    c.statusBar = builtControl<QStatusBar>(built, "状态条1");
    for (auto* label : c.statusBar->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
        if (label->property("statusPane") == 0) {
            c.statusPane = label;
        }
    }
    if (!c.statusPane) {
        qFatal("The status bar has no first pane");
    }
    return c;
}

}  // namespace

WindowControls buildControls(QWidget& window) {
    QHash<QString, QObject*> built;
    for (const ControlRow& row : controlRows()) {
        if (row.kind == Kind::CommonDialog) {
            auto* dialog = new CommonDialog(&window);
            dialog->setObjectName(text(row.name));
            dialog->setFilter(openFileFilter());
            built.insert(dialog->objectName(), dialog);
            continue;
        }
        QWidget* parent = row.parent ? qobject_cast<QWidget*>(built.value(text(row.parent))) : &window;
        Q_ASSERT(parent);
        QWidget* widget = makeWidget(row, parent);
        widget->setObjectName(text(row.name));
        if (row.kind != Kind::StatusBar) {
            widget->setGeometry(row.left, row.top, row.width, row.height);
        }
        if (row.font != Font::Inherited) {
            widget->setFont(fontOf(row.font));
        }
        if (row.textRgb != kNoColour) {
            QPalette palette = widget->palette();
            const QColor colour = QColor::fromRgb(static_cast<QRgb>(row.textRgb));
            palette.setColor(QPalette::WindowText, colour);
            palette.setColor(QPalette::Text, colour);
            widget->setPalette(palette);
        }
        const QString sheet = ownStyleSheet(row, fontOf(row.font));
        if (!sheet.isEmpty()) {
            widget->setStyleSheet(sheet);
        }
        widget->setEnabled(!(row.state & Disabled));
        if (row.state & Hidden) {
            widget->hide();
        }
        built.insert(widget->objectName(), widget);
    }
    return typedControls(built);
}
