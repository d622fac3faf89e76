/*
 * Swaps the two panels' visibility, sets the window's outer height and moves the format row to a
 * new top.
 */
#include "layouts.h"

#include "main_window.h"

#include <QGroupBox>

namespace {

void setFormatRowTop(MainWindow& window, int top) {
    for (QWidget* control : window.controls().formatRow) {
        // Only the top changes; each control keeps its left.
        control->move(control->x(), top);
    }
}

void setOuterHeight(MainWindow& window, int height) {
    // The width stays; setOuterSize recomputes the client size from this outer size.
    window.setOuterSize(QSize(window.outerSize().width(), height));
}

}  // namespace

void applySingleFileLayout(MainWindow& window) {
    window.controls().singleFilePanel->setVisible(true);
    window.controls().folderPanel->setVisible(false);
    setOuterHeight(window, 258);
    setFormatRowTop(window, 168);
}

void applyFolderLayout(MainWindow& window) {
    window.controls().singleFilePanel->setVisible(false);
    window.controls().folderPanel->setVisible(true);
    setFormatRowTop(window, 220);
    setOuterHeight(window, 308);
}
