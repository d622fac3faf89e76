#include "folder_batch.h"

#include "controls.h"
#include "desktop_services.h"
#include "directory_edit.h"
#include "image_codec.h"
#include "program_state.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QSet>

#include <algorithm>
#include <array>

namespace {

struct SourceFormat {
    const char* checkBox;
    const char* mask;
};

// The batch walks the tree once per ticked row, in this order.
constexpr std::array<SourceFormat, 5> kSourceFormats{{
    {"选择框2", "*.bmp"},
    {"选择框3", "*.jpg"},
    {"选择框4", "*.gif"},
    {"选择框5", "*.tiff"},
    {"选择框6", "*.png"},
}};

// Index of 组合框1's item "使用源文件名"; every other index numbers the outputs.
constexpr int kNameAfterSource = 0;

struct Batch {
    QPointer<QWidget> window;
    bool cancelled = false;
    // Canonical paths of every file this batch wrote. A destination inside the searched tree
    // would otherwise feed the batch its own outputs, without end under the numbering rule.
    QSet<QString> written;
    // Canonical paths of the folders the current walk has entered: a link back to an ancestor
    // must not send the walk round in a circle.
    QSet<QString> visited;

    bool stopped() const { return cancelled || window.isNull(); }
};

Batch* g_batch = nullptr;

QString directoryText(QWidget& window, const char* name) {
    const auto* edit = findControl<DirectoryEdit>(window, name);
    return edit ? edit->path() : QString();
}

bool ticked(QWidget& window, const char* name) {
    const auto* box = findControl<QCheckBox>(window, name);
    return box && box->isChecked();
}

int namingRule(QWidget& window) {
    const auto* combo = findControl<QComboBox>(window, "组合框1");
    return combo ? combo->currentIndex() : -1;
}

QString extensionCaption(QWidget& window) {
    const auto* label = findControl<QLabel>(window, "透明标签1_扩展名");
    return label ? label->text() : QString();
}

QString outputName(QWidget& window, const QString& foundName) {
    const QString extension = extensionCaption(window);
    if (namingRule(window) == kNameAfterSource) {
        return foundName.left(foundName.indexOf(u'.')) + extension;
    }
    ++program::sequenceCounter;
    return QString::number(program::sequenceCounter) + extension;
}

void walkFolder(Batch& batch, const QString& folderText, const QString& mask) {
    // Once per folder, so the window repaints and a close can reach cancelFolderBatch().
    QCoreApplication::processEvents();
    if (batch.stopped()) {
        return;
    }
    QWidget& window = *batch.window;

    QString folder = folderText;
    if (!folder.endsWith(u'/')) {
        folder += u'/';
    }
    const QDir dir(folder);
    const QString canonicalFolder = QFileInfo(folder).canonicalFilePath();
    if (canonicalFolder.isEmpty() || batch.visited.contains(canonicalFolder)) {
        return;
    }
    batch.visited.insert(canonicalFolder);

    // Masks match regardless of case, as the Windows search does; hidden files take part as they
    // do there. Devices, pipes and sockets are left out: reading one could block the window.
    const QDir::SortFlags order = QDir::Name | QDir::IgnoreCase;
    const QStringList files = dir.entryList({mask}, QDir::Files | QDir::Hidden, order);
    for (const QString& name : files) {
        if (batch.stopped()) {
            return;
        }
        const QString sourcePath = folder + name;
        if (batch.written.contains(QFileInfo(sourcePath).canonicalFilePath())) {
            continue;
        }
        const QString out = outputName(window, name);
        setStatusText(window, 0, QStringLiteral("正在转换") + folder + name);
        const QString destination = directoryText(window, "目录编辑框1") + u'/' + out;
        if (convertFile(sourcePath, destination, program::targetFormat)) {
            batch.written.insert(QFileInfo(destination).canonicalFilePath());
        }
    }

    if (!ticked(window, "选择框1")) {
        return;
    }
    const QStringList subfolders =
        dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, order);
    for (const QString& name : subfolders) {
        if (batch.stopped()) {
            return;
        }
        walkFolder(batch, folder + name, mask);
    }
}

void convertFolder(Batch& batch) {
    QWidget& window = *batch.window;
    if (directoryText(window, "目录编辑框2").isEmpty() ||
        directoryText(window, "目录编辑框1").isEmpty() || namingRule(window) == -1) {
        desktop().messageBox(QStringLiteral("请设置好转换所需的所有信息"), QString(),
                             DesktopServices::Icon::None);
        return;
    }
    const bool anyFormat = std::any_of(kSourceFormats.begin(), kSourceFormats.end(),
                                       [&](const SourceFormat& row) {
                                           return ticked(window, row.checkBox);
                                       });
    if (!anyFormat) {
        desktop().messageBox(QStringLiteral("请设置好欲转换的文件格式"), QString(),
                             DesktopServices::Icon::None);
        return;
    }
    for (const SourceFormat& row : kSourceFormats) {
        if (batch.stopped()) {
            return;
        }
        if (ticked(*batch.window, row.checkBox)) {
            batch.visited.clear();
            walkFolder(batch, directoryText(*batch.window, "目录编辑框2"),
                       QString::fromLatin1(row.mask));
        }
    }
}

}  // namespace

void runFolderBranch(QWidget& window) {
    // A nested run would reset the counter under the running walk; the running batch finishes
    // on its own.
    if (g_batch) {
        return;
    }
    QPointer<QWidget> alive(&window);
    {
        Batch batch{alive};
        g_batch = &batch;
        struct Clear {
            ~Clear() { g_batch = nullptr; }
        } clear;
        convertFolder(batch);
    }
    program::sequenceCounter = 0;
    if (alive) {
        setStatusText(*alive, 0, QStringLiteral("Zelvo提示转换完毕"));
    }
}

bool folderBatchRunning() { return g_batch != nullptr; }

void cancelFolderBatch() {
    if (g_batch) {
        g_batch->cancelled = true;
    }
}
