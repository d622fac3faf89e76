#include "start_command.h"

#include "controls.h"
#include "desktop_services.h"
#include "folder_batch.h"
#include "image_codec.h"
#include "program_state.h"

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

namespace {

QString fieldText(QWidget& window, const char* name) {
    const auto* field = findControl<QLineEdit>(window, name);
    return field ? field->text() : QString();
}

void reportIncomplete() {
    desktop().messageBox(QStringLiteral("输入的信息不全，请输入所有信息"), QString(),
                         DesktopServices::Icon::Information);
}

void runSingleFile(QWidget& window) {
    // Checked in this order, and the first empty one ends the check: at most one message.
    // A field of blanks is filled; only a field without any character is missing.
    const QString source = fieldText(window, "编辑框_源文件");
    if (source.isEmpty()) {
        return reportIncomplete();
    }
    const QString folder = fieldText(window, "编辑框_目标路径");
    if (folder.isEmpty()) {
        return reportIncomplete();
    }
    const QString name = fieldText(window, "编辑框_文件名");
    if (name.isEmpty()) {
        return reportIncomplete();
    }

    // Joined exactly as shown: the folder picker already ends the folder in a separator, and a
    // name may carry dots of its own.
    const auto* extensionLabel = findControl<QLabel>(window, "透明标签1_扩展名");
    const QString destination =
        folder + name + (extensionLabel ? extensionLabel->text() : QString());

    if (convertFile(source, destination, program::targetFormat)) {
        desktop().messageBox(QStringLiteral("文件已成功保存到") + destination,
                             QStringLiteral("Zelvo提示转换成功！"), DesktopServices::Icon::None);
    } else {
        desktop().messageBox(QStringLiteral("Zelvo提示转换失败！"),
                             QStringLiteral("Zelvo提示转换失败！"), DesktopServices::Icon::None);
    }
}

}  // namespace

void runStartCommand(QWidget& window) {
    // A batch lets the window handle input once per folder; a press that arrives then must not
    // start a second conversion on top of the running walk.
    if (folderBatchRunning()) {
        return;
    }
    const auto* singleFile = findControl<QRadioButton>(window, "单选框6");
    if (singleFile && singleFile->isChecked()) {
        runSingleFile(window);
    } else {
        runFolderBranch(window);
    }
}
