#include "folder_batch.h"

#include "conversion_panel.h"
#include "desktop_services.h"
#include "format_table.h"
#include "image_codec.h"
#include "walked_files.h"

#include "zimg/long_path.h"

#include <QCoreApplication>
#include <QFile>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
using NativeName = fs::path::string_type;

struct Batch {
    ConversionPanel& panel;
    bool cancelled = false;
    // Every file this batch wrote. A destination inside the searched tree would otherwise feed
    // the batch its own outputs, without end under the numbering rule; and an output may replace
    // an earlier output, never a source.
    std::set<FileKey> written;
    // The folders searched for sources, and the files found there that match a ticked format:
    // the sources, which no output may replace.
    std::set<FileKey> searched;
    std::set<FileKey> sources;
    // The trees already added to `searched`, by top folder, and whether their subfolders were.
    std::set<std::pair<NativeName, bool>> searchedTrees;
    // The folders the current walk has entered: a link back to an ancestor must not send the
    // walk round in a circle.
    std::set<FileKey> visited;

    bool stopped() const { return cancelled || !panel.isOpen(); }
};

Batch* g_batch = nullptr;

// A found name as the status line shows it; a name that is not valid text shows its
// undecodable bytes as replacement characters and is still converted under its own bytes.
QString shownName(const NativeName& name) {
#ifdef _WIN32
    return QString::fromStdWString(name);
#else
    return QFile::decodeName(QByteArray::fromStdString(name));
#endif
}

NativeName outputName(const ConversionPanel& panel, const NativeName& foundName,
                      std::int32_t target) {
    const NativeName extension = widenText(targetExtension(target)).native();
    if (panel.namingRule() == NamingRule::SourceName) {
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
#ifdef _WIN32
    // Listed by the system itself: the runtime's folder listing stops at 260 characters, which a
    // deep tree soon passes. Windows lists no devices; a link to a folder is marked a folder.
    const fs::path pattern = zimg::extendedPath(folder) / L"*";
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found,
                                           FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const NativeName name = found.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                listing.subfolders.push_back(name);
            } else {
                listing.files.push_back(name);
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
#else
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
#endif
    const auto byName = [](const NativeName& a, const NativeName& b) {
        const int order = shownName(a).compare(shownName(b), Qt::CaseInsensitive);
        return order != 0 ? order < 0 : a < b;
    };
    std::sort(listing.files.begin(), listing.files.end(), byName);
    std::sort(listing.subfolders.begin(), listing.subfolders.end(), byName);
    return listing;
}

bool matchesTickedFormat(const ConversionPanel& panel, const NativeName& name) {
    const auto formats = imageFormats();
    return std::any_of(formats.begin(), formats.end(), [&](const ImageFormat& format) {
        return panel.sourceFormatTicked(format.index) && hasExtension(name, format.extension());
    });
}

// Adds top, and with withSubfolders every folder below it, to the folders searched for sources,
// and the files there that match a ticked format to the sources.
void searchTree(Batch& batch, const fs::path& top, bool withSubfolders) {
    if (!batch.searchedTrees.insert({top.native(), withSubfolders}).second) {
        return;
    }
    std::vector<fs::path> pending{top};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        const std::optional<FileKey> key = fileKey(folder);
        if (!key || (!batch.searched.insert(*key).second && folder != top)) {
            continue;
        }
        const Listing listing = listFolder(folder);
        for (const NativeName& name : listing.files) {
            if (matchesTickedFormat(batch.panel, name)) {
                if (const std::optional<FileKey> file = fileKey(folder / name)) {
                    batch.sources.insert(*file);
                }
            }
        }
        if (!withSubfolders) {
            continue;
        }
        for (const NativeName& name : listing.subfolders) {
            pending.push_back(folder / name);
        }
    }
}

// True when writing destination would replace a file this batch matches as a source. The file a
// write replaces is the one the destination names, links followed to their end, and its identity
// (device and inode; volume serial and file index on Windows) says whether it is a source however
// either is spelled, at any length of path. Where nothing exists yet, nothing is replaced.
// Earlier outputs of this batch may be replaced.
bool replacesSource(Batch& batch, const fs::path& destination) {
    const std::optional<FileKey> target = fileKey(destination);
    return target && !batch.written.contains(*target) && batch.sources.contains(*target);
}

void convertOne(Batch& batch, const QString& shownFolder, const fs::path& folder,
                const NativeName& name) {
    ConversionPanel& panel = batch.panel;
    const fs::path source = folder / name;
    if (!batch.written.empty()) {
        const std::optional<FileKey> key = fileKey(source);
        if (key && batch.written.contains(*key)) {
            return;
        }
    }
    // Read once per file: a format button pressed while the batch runs applies from the next one.
    const std::int32_t target = panel.targetFormat();
    const NativeName out = outputName(panel, name, target);
    panel.showStatus(QStringLiteral("正在转换") + shownFolder + shownName(name));
    const fs::path destination = widenText(panel.batchDestination() + u'/').native() + out;
    if (replacesSource(batch, destination)) {
        return;
    }
    const std::optional<FileKey> replaced = fileKey(destination);
    if (!convertFile(source, destination, target)) {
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
        if (batch.stopped() || !batch.panel.searchSubfolders()) {
            continue;
        }
        searchTree(batch, widenText(folderText), true);
        for (auto name = listing.subfolders.rbegin(); name != listing.subfolders.rend(); ++name) {
            pending.push_back({folder.shown + shownName(*name) + u'/', folder.path / *name});
        }
    }
}

void convertFolder(Batch& batch) {
    const ConversionPanel& panel = batch.panel;
    if (panel.sourceFolder().isEmpty() || panel.batchDestination().isEmpty() ||
        panel.namingRule() == NamingRule::None) {
        desktop().messageBox(QStringLiteral("请设置好转换所需的所有信息"), QString(),
                             DesktopServices::Icon::None);
        return;
    }
    const auto formats = imageFormats();
    const bool anyFormat =
        std::any_of(formats.begin(), formats.end(), [&](const ImageFormat& format) {
            return panel.sourceFormatTicked(format.index);
        });
    if (!anyFormat) {
        desktop().messageBox(QStringLiteral("请设置好欲转换的文件格式"), QString(),
                             DesktopServices::Icon::None);
        return;
    }
    // The tree is walked once per ticked format, in the table's order.
    for (const ImageFormat& format : formats) {
        if (batch.stopped()) {
            return;
        }
        if (panel.sourceFormatTicked(format.index)) {
            const QString source = panel.sourceFolder();
            searchTree(batch, widenText(source), panel.searchSubfolders());
            batch.visited.clear();
            // The search mask is "*" + the extension.
            walkFolder(batch, source, format.extension());
        }
    }
}

}  // namespace

void runFolderBranch(ConversionPanel& panel) {
    // A nested run would reset the counter under the running walk; the running batch finishes
    // on its own.
    if (g_batch) {
        return;
    }
    {
        Batch batch{panel};
        g_batch = &batch;
        struct Clear {
            ~Clear() { g_batch = nullptr; }
        } clear;
        convertFolder(batch);
    }
    program::sequenceCounter = 0;
    if (panel.isOpen()) {
        panel.showStatus(QStringLiteral("Zelvo提示转换完毕"));
    }
}

bool folderBatchRunning() { return g_batch != nullptr; }

void cancelFolderBatch() {
    if (g_batch) {
        g_batch->cancelled = true;
    }
}
