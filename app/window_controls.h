// The controls the program reads and writes, kept by the window as typed pointers once they are
// built: a missing control or one of the wrong kind stops the build of the window at once
// instead of leaving a handler to find nothing.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

class CommonDialog;
class DirectoryEdit;
class QAbstractButton;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QStatusBar;
class QWidget;

struct WindowControls {
    // The mode options and the two panels they switch between.
    QRadioButton* singleFileMode = nullptr;
    QRadioButton* folderMode = nullptr;
    QGroupBox* singleFilePanel = nullptr;
    QGroupBox* folderPanel = nullptr;

    // The single-file panel.
    QLineEdit* sourceFile = nullptr;
    QLineEdit* destinationFolder = nullptr;
    QLineEdit* fileName = nullptr;
    QLabel* extension = nullptr;
    QAbstractButton* openButton = nullptr;
    QAbstractButton* browseButton = nullptr;
    CommonDialog* openDialog = nullptr;

    // The folder panel; sourceFormats pairs each format table index with its check box.
    DirectoryEdit* sourceFolder = nullptr;
    DirectoryEdit* batchDestination = nullptr;
    QComboBox* namingRule = nullptr;
    QCheckBox* searchSubfolders = nullptr;
    std::vector<std::pair<std::int32_t, QCheckBox*>> sourceFormats;

    // The format row: each format table index with its radio button, and the row's controls in
    // the order the layouts move them.
    std::vector<std::pair<std::int32_t, QRadioButton*>> formatButtons;
    std::vector<QWidget*> formatRow;
    QAbstractButton* startButton = nullptr;

    QAbstractButton* linkButton = nullptr;
    QStatusBar* statusBar = nullptr;
    QLabel* statusPane = nullptr;  // the first of its text panes
};
