#include "pickers.h"

#include "desktop_services.h"
#include "picker_panel.h"

#include <QDir>
#include <QStringList>

#include <algorithm>

namespace {

// The file's own name: what follows the last separator. A path the user typed in Windows form
// ("D:\pic\a.png", "\\server\share\a.png") is split at its backslashes as well.
QString ownName(const QString& path) {
    const qsizetype cut = std::max(path.lastIndexOf(u'/'), path.lastIndexOf(u'\\'));
    return path.mid(cut + 1);
}

// The name up to its first dot. A name that starts with a dot (".png", ".profile") would leave
// nothing to propose, so the first non-empty piece stands in for it.
QString proposedName(const QString& fileName) {
    const QStringList pieces = fileName.split(u'.', Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QString() : pieces.first();
}

bool endsWithSeparator(const QString& folder) {
    return folder.endsWith(u'/') || folder.endsWith(QDir::separator());
}

}  // namespace

void openSourceFile(PickerPanel& panel) {
    if (const std::optional<QString> path = panel.chooseSourceFile()) {
        takeSourceFile(panel, *path);
    }
}

void takeSourceFile(PickerPanel& panel, const QString& path) {
    panel.setSourceFile(path);
    panel.setFileName(proposedName(ownName(path)));
}

void chooseDestinationFolder(PickerPanel& panel) {
    QString folder =
        desktop().browseFolder(panel.dialogParent(), QStringLiteral("选择保存文件的文件夹"));
    if (folder.isEmpty()) {
        return;
    }
    // The start command joins folder and name as they are, so the folder must end in a separator.
    if (!endsWithSeparator(folder)) {
        folder += QDir::separator();
    }
    panel.setDestinationFolder(folder);
}
