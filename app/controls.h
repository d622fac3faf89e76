// Reaching the window's controls by their names. Every control carries its design name as its Qt
// object name (按钮1, 编辑框_源文件, ...), and handlers read a control's value at the moment they
// need it.
//
// Kinds of control and the Qt class behind each:
//   group box QGroupBox; label QLabel; transparent label TransparentLabel (a QLabel);
//   edit box QLineEdit; button QPushButton; radio button QRadioButton; check box QCheckBox;
//   combo box QComboBox; directory edit box DirectoryEdit; picture box QLabel;
//   status bar QStatusBar (its text panes via statusText/setStatusText);
//   common dialog CommonDialog (a QObject, no widget).
#pragma once

#include <QLabel>
#include <QString>
#include <QWidget>

template <class T = QWidget>
T* findControl(QWidget& window, const char* name) {
    return window.findChild<T*>(QString::fromUtf8(name));
}

// The text of pane `pane` (0 is the first) of the status bar 状态条1. A new text is painted at
// once, so a caller that holds the event loop, as the folder batch does, still shows progress.
QString statusText(QWidget& window, int pane = 0);
void setStatusText(QWidget& window, int pane, const QString& text);

// A label that draws no background of its own, so the window and its skin show through.
class TransparentLabel : public QLabel {
    Q_OBJECT
public:
    explicit TransparentLabel(QWidget* parent = nullptr);
};
