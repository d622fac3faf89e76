// The kinds of control the window is made of, and the Qt class behind each:
//   group box QGroupBox; label QLabel; transparent label TransparentLabel (a QLabel);
//   edit box QLineEdit; button QPushButton; radio button QRadioButton; check box QCheckBox;
//   combo box QComboBox; directory edit box DirectoryEdit; picture box QLabel;
//   status bar QStatusBar with its text panes as QLabels; common dialog CommonDialog (a QObject,
//   no widget).
// Every control carries its design name as its Qt object name (按钮1, 编辑框_源文件, ...).
#pragma once

#include <QLabel>

// A label that draws no background of its own, so the window and its skin show through.
class TransparentLabel : public QLabel {
    Q_OBJECT
public:
    explicit TransparentLabel(QWidget* parent = nullptr);
};
