// Everything the program asks of the desktop: message boxes, the open-file dialog, the folder
// browser and the web browser. The program reaches them only through desktop(), so tests can put a
// recording fake in place and never block on a modal dialog or start a browser.
#pragma once

#include <QString>

class QWidget;

class DesktopServices {
public:
    enum class Icon { None, Information };

    virtual ~DesktopServices() = default;

    // A modal box with one OK button and no owner window. A null title leaves the caption to the
    // platform.
    virtual void messageBox(const QString& text, const QString& title, Icon icon) = 0;
    // The open-file dialog. filter is "description|patterns" with patterns separated by ';'.
    // Returns the chosen file's full path, or an empty text when the user cancelled.
    virtual QString openFile(QWidget* parent, const QString& filter) = 0;
    // The folder browser under title; the chosen folder's path, or an empty text on cancel.
    virtual QString browseFolder(QWidget* parent, const QString& title) = 0;
    // Asks the desktop to open address in the web browser; an address without a scheme is taken
    // as a web host.
    virtual void openWebAddress(const QString& address) = 0;
};

// Services that show and open nothing, for tools that build the window with nobody in front of it.
class SilentDesktopServices final : public DesktopServices {
public:
    void messageBox(const QString&, const QString&, Icon) override {}
    QString openFile(QWidget*, const QString&) override { return {}; }
    QString browseFolder(QWidget*, const QString&) override { return {}; }
    void openWebAddress(const QString&) override {}
};

// The services in force: the Qt ones unless a test installed its own.
DesktopServices& desktop();
// Installs services (not owned); nullptr restores the Qt ones. Returns the previous ones.
DesktopServices* setDesktop(DesktopServices* services);
