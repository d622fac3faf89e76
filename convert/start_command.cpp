#include "start_command.h"

#include "conversion_panel.h"
#include "desktop_services.h"
#include "folder_batch.h"
#include "format_table.h"
#include "image_codec.h"

namespace {

void reportIncomplete() {
    desktop().messageBox(QStringLiteral("输入的信息不全，请输入所有信息"), QString(),
                         DesktopServices::Icon::Information);
}

void runSingleFile(const ConversionPanel& panel) {
    // Checked in this order, and the first empty one ends the check: at most one message.
    // A field of blanks is filled; only a field without any character is missing.
    const QString source = panel.sourceFile();
    if (source.isEmpty()) {
        return reportIncomplete();
    }
    const QString folder = panel.destinationFolder();
    if (folder.isEmpty()) {
        return reportIncomplete();
    }
    const QString name = panel.fileName();
    if (name.isEmpty()) {
        return reportIncomplete();
    }

    // Joined exactly as shown: the folder picker already ends the folder in a separator, and a
    // name may carry dots of its own.
    const std::int32_t target = panel.targetFormat();
    const QString destination = folder + name + targetExtension(target);

    if (convertFile(source, destination, target)) {
        desktop().messageBox(QStringLiteral("文件已成功保存到") + destination,
                             QStringLiteral("Zelvo提示转换成功！"), DesktopServices::Icon::None);
    } else {
        desktop().messageBox(QStringLiteral("Zelvo提示转换失败！"),
                             QStringLiteral("Zelvo提示转换失败！"), DesktopServices::Icon::None);
    }
}

}  // namespace

void runStartCommand(ConversionPanel& panel) {
    // A batch lets the window handle input once per folder; a press that arrives then must not
    // start a second conversion on top of the running walk.
    if (folderBatchRunning()) {
        return;
    }
    if (panel.singleFileMode()) {
        runSingleFile(panel);
    } else {
        runFolderBranch(panel);
    }
}
