#pragma once

#include "desktop_services.h"

class QFileDialog;

// The real services, on Qt's dialogs and QDesktopServices.
class QtDesktopServices final : public DesktopServices {
public:
    void messageBox(const QString& text, const QString& title, Icon icon) override;
    void openWebAddress(const QString& address) override;

    // "description|patterns|description|patterns..." to the form QFileDialog takes:
    // "description (patterns);;description (patterns)...".
    static QString toQtFilter(const QString& filter);
    // An address as the browser should get it: a bare host becomes http://host.
    static QString toUrlText(const QString& address);
    // Sets up dialog as the open-file dialog: one existing file, filter's entries, the first in
    // force, opened at folder (the platform's place when empty).
    static void prepareOpenFile(QFileDialog& dialog, const QString& filter, const QString& folder);

protected:
    QString showOpenFile(QWidget* parent, const QString& filter, const QString& folder) override;
    QString showFolderBrowser(QWidget* parent, const QString& title,
                              const QString& folder) override;
};
