#include "folder_batch.h"

#include "controls.h"
#include "desktop_services.h"
#include "directory_edit.h"
#include "image_codec.h"
#include "program_state.h"
#include "walked_files.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QPointer>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using NativeName = fs::path::string_type;

struct SourceFormat {
    const char* checkBox;
    std::string_view extension;  // the search mask is "*" + extension
};

// The batch walks the tree once per ticked row, in this order.
constexpr std::array<SourceFormat, 5> kSourceFormats{{
    {"选择框2", ".bmp"},
    {"选择框3", ".jpg"},
    {"选择框4", ".gif"},
    {"选择框5", ".tiff"},
    {"选择框6", ".png"},
}};

// Index of 组合框1's item "使用源文件名"; every other index numbers the outputs.
constexpr int kNameAfterSource = 0;

struct Batch {
    QPointer<QWidget> window;
    bool cancelled = false;
    // Every file this batch wrote. A destination inside the searched tree would otherwise feed
    // the batch its own outputs, without end under the numbering rule; and an output may replace
    // an earlier output, never a source.
    std::set<FileKey> written;
    // The folders whose matching files are sources: a destination there must not replace one.
    std::set<FileKey> searched;
    // The trees already added to `searched`, by top folder, and whether their subfolders were.
    std::set<std::pair<NativeName, bool>> searchedTrees;
    // The folders the current walk has entered: a link back to an ancestor must not send the
    // walk round in a circle.
    std::set<FileKey> visited;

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

// A found name as the status line shows it; a name that is not valid text shows its
// undecodable bytes as replacement characters and is still converted under its own bytes.
QString shownName(const NativeName& name) {
#ifdef _WIN32
    return QString::fromStdWString(name);
#else
    return QFile::decodeName(QByteArray::fromStdString(name));
#endif
}

NativeName outputName(QWidget& window, const NativeName& foundName) {
    const NativeName extension = widenText(extensionCaption(window)).native();
    if (namingRule(window) == kNameAfterSource) {
        // At the last dot: IMG.2024.01.jpg and IMG.2024.02.jpg must not both become IMG.
        return nameBeforeLastDot(foundName) + extension;
    }
    ++program::sequenceCounter;
    return widenText(QString::number(program::sequenceCounter)).native() + extension;
}

struct Listing {
    std::vector<NativeName> files;       // regular files, or entries whose kind cannot be told
    std::vector<NativeName> subfolders;  // links to folders included
};

// One pass over the folder, names in the order the search gives them here: by name, case
// ignored. Devices, pipes and sockets are left out: reading one could block the window.
Listing listFolder(const fs::path& folder) {
    Listing listing;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const fs::directory_entry& entry = *it;
        const NativeName name = entry.path().filename().native();
        // The kind comes with the name from the search; only links cost a look of their own.
        std::error_code kindError;
        const bool isFolder = entry.is_directory(kindError);
        const bool isFile = !kindError && entry.is_regular_file(kindError);
        if (isFolder) {
            listing.subfolders.push_back(name);
        } else if (isFile || kindError) {
            // A file that cannot be examined is still tried, so it counts as a failed file
            // instead of vanishing from the batch.
            listing.files.push_back(name);
        }
    }
    const auto byName = [](const NativeName& a, const NativeName& b) {
        const int order = shownName(a).compare(shownName(b), Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a < b;
    };
    std::sort(listing.files.begin(), listing.files.end(), byName);
    std::sort(listing.subfolders.begin(), listing.subfolders.end(), byName);
    return listing;
}

// Adds top, and with withSubfolders every folder below it, to the folders searched for sources.
void searchTree(Batch& batch, const fs::path& top, bool withSubfolders) {
    if (!batch.searchedTrees.insert({top.native(), withSubfolders}).second) {
        return;
    }
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        const std::optional<FileKey> key = fileKey(folder);
        if (!key || (!batch.searched.insert(*key).second && folder != top) || !withSubfolders) {
            continue;
        }
        for (const NativeName& name : listFolder(folder).subfolders) {
            pending.push_back(folder / name);
        }
    }
}

bool matchesTickedFormat(QWidget& window, const NativeName& name) {
    return std::any_of(kSourceFormats.begin(), kSourceFormats.end(), [&](const SourceFormat& row) {
        return ticked(window, row.checkBox) && hasExtension(name, row.extension);
    });
}

// True when writing destination would replace a file this batch matches as a source: a file of
// a ticked format in a searched folder, reached by the destination's own name or, for a link,
// by the file it leads to. Earlier outputs of this batch may be replaced.
bool replacesSource(Batch& batch, const fs::path& destination) {
    std::error_code error;
    if (!fs::exists(fs::symlink_status(destination, error))) {
        return false;
    }
    const std::optional<FileKey> target = fileKey(destination);
    if (target && batch.written.contains(*target)) {
        return false;
    }
    std::vector<fs::path> names{destination};
    if (fs::is_symlink(fs::symlink_status(destination, error))) {
        const fs::path resolved = fs::weakly_canonical(destination, error);
        if (!error) {
            names.push_back(resolved);
        }
    }
    return std::any_of(names.begin(), names.end(), [&](const fs::path& name) {
        const std::optional<FileKey> folder = fileKey(name.parent_path());
        return matchesTickedFormat(*batch.window, name.filename().native()) && folder &&
               batch.searched.contains(*folder);
    });
}

void convertOne(Batch& batch, const QString& shownFolder, const fs::path& folder,
                const NativeName& name) {
    QWidget& window = *batch.window;
    const fs::path source = folder / name;
    if (!batch.written.empty()) {
        const std::optional<FileKey> key = fileKey(source);
        if (key && batch.written.contains(*key)) {
            return;
        }
    }
    const NativeName out = outputName(window, name);
    // Painted at once: input is taken only once per folder, and a folder of many files would
    // otherwise show the previous run's text the whole time.
    setStatusText(window, 0, QStringLiteral("正在转换") + shownFolder + shownName(name));
    const fs::path destination =
        widenText(directoryText(window, "目录编辑框1") + u'/').native() + out;
    if (replacesSource(batch, destination)) {
        return;
    }
    const std::optional<FileKey> replaced = fileKey(destination);
    if (!convertFile(source, destination, program::targetFormat)) {
        return;
    }
    if (replaced) {
        batch.written.erase(*replaced);
    }
    if (const std::optional<FileKey> key = fileKey(destination)) {
        batch.written.insert(*key);
    }
}

struct PendingFolder {
    QString shown;  // as the status line names it, ending in '/'
    fs::path path;
};

// Depth first, a folder's own files before its subfolders, each subfolder walked to its end
// before the next. The pending folders are kept on a list rather than the call stack, and every
// step costs the same at any depth, so a deep tree is walked in time proportional to its size.
void walkFolder(Batch& batch, const QString& folderText, std::string_view extension) {
    QString top = folderText;
    if (!top.endsWith(u'/')) {
        top += u'/';
    }
    std::vector<PendingFolder> pending{{top, widenText(folderText)}};
    while (!pending.empty()) {
        const PendingFolder folder = std::move(pending.back());
        pending.pop_back();
        // Once per folder, so the window repaints and a close can reach cancelFolderBatch().
        QCoreApplication::processEvents();
        if (batch.stopped()) {
            return;
        }
        const std::optional<FileKey> key = fileKey(folder.path);
        if (!key || !batch.visited.insert(*key).second) {
            continue;
        }
        const Listing listing = listFolder(folder.path);
        for (const NativeName& name : listing.files) {
            if (batch.stopped()) {
                return;
            }
            if (hasExtension(name, extension)) {
                convertOne(batch, folder.shown, folder.path, name);
            }
        }
        if (batch.stopped() || !ticked(*batch.window, "选择框1")) {
            continue;
        }
        searchTree(batch, widenText(folderText), true);
        for (auto name = listing.subfolders.rbegin(); name != listing.subfolders.rend(); ++name) {
            pending.push_back({folder.shown + shownName(*name) + u'/', folder.path / *name});
        }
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
            const QString source = directoryText(*batch.window, "目录编辑框2");
            searchTree(batch, widenText(source), ticked(*batch.window, "选择框1"));
            batch.visited.clear();
            walkFolder(batch, source, row.extension);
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
