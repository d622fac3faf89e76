#include "layouts.h"

#include "controls.h"
#include "main_window.h"

#include <array>

namespace {

// The format row of 分组框4, in the order its tops are set.
constexpr std::array kFormatRow{"透明标签6", "单选框1", "单选框2", "单选框3", "单选框4", "单选框5", "按钮1"};

void setFormatRowTop(MainWindow& window, int top) {
    for (const char* name : kFormatRow) {
        if (QWidget* control = findControl(window, name)) {
            control->move(control->x(), top);
        }
    }
}

void setPanelVisible(MainWindow& window, const char* name, bool visible) {
    if (QWidget* panel = findControl(window, name)) {
        panel->setVisible(visible);
    }
}

void setOuterHeight(MainWindow& window, int height) {
    window.setOuterSize(QSize(window.outerSize().width(), height));
}

}  // namespace

void applySingleFileLayout(MainWindow& window) {
    setPanelVisible(window, "分组框2", true);
    setPanelVisible(window, "分组框3", false);
    setOuterHeight(window, 258);
    setFormatRowTop(window, 168);
}

void applyFolderLayout(MainWindow& window) {
    setPanelVisible(window, "分组框2", false);
    setPanelVisible(window, "分组框3", true);
    setFormatRowTop(window, 220);
    setOuterHeight(window, 308);
}
