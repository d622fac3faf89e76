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
    // The open-file dialog. filter holds one or more entries "description|patterns", joined by
    // '|', patterns separated by ';'; the first entry is the one in force when the dialog opens.
    // Returns the chosen file's full path, or an empty text when the user cancelled.
    // The dialog opens where the last one of the session chose its file, as the system's own
    // dialog does; the first opens where the platform puts it.
    QString openFile(QWidget* parent, const QString& filter);
    // The folder browser under title; the chosen folder's path, or an empty text on cancel. It
    // opens at the folder the last one of the session chose.
    QString browseFolder(QWidget* parent, const QString& title);
    // Asks the desktop to open address in the web browser; an address without a scheme is taken
    // as a web host. Addresses reach the browser in the order they are asked for.
    virtual void openWebAddress(const QString& address) = 0;

protected:
    // The dialogs themselves, opened at folder; an empty folder leaves the place to the platform.
    virtual QString showOpenFile(QWidget* parent, const QString& filter, const QString& folder) = 0;
    virtual QString showFolderBrowser(QWidget* parent, const QString& title,
                                      const QString& folder) = 0;

private:
    QString m_lastFileFolder;
    QString m_lastBrowsedFolder;
};

// Services that show and open nothing, for tools that build the window with nobody in front of it.
class SilentDesktopServices final : public DesktopServices {
public:
    void messageBox(const QString&, const QString&, Icon) override {}
    void openWebAddress(const QString&) override {}

protected:
    QString showOpenFile(QWidget*, const QString&, const QString&) override { return {}; }
    QString showFolderBrowser(QWidget*, const QString&, const QString&) override { return {}; }
};

// The services in force: the Qt ones unless a test installed its own.
DesktopServices& desktop();
// Installs services (not owned); nullptr restores the Qt ones. Returns the previous ones.
DesktopServices* setDesktop(DesktopServices* services);
