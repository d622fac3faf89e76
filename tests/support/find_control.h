// Tests reach a control by its design name, the same name the window's design and a person
// reading it use.
#pragma once

#include <QString>
#include <QWidget>

template <class T = QWidget>
T* findControl(QWidget& window, const char* name) {
    return window.findChild<T*>(QString::fromUtf8(name));
}
