#pragma once

#include "desktop_services.h"

// The real services, on Qt's dialogs and QDesktopServices.
class QtDesktopServices final : public DesktopServices {
public:
    void messageBox(const QString& text, const QString& title, Icon icon) override;
    QString openFile(QWidget* parent, const QString& filter) override;
    QString browseFolder(QWidget* parent, const QString& title) override;
    void openWebAddress(const QString& address) override;

    // "description|patterns" to the form QFileDialog takes: "description (patterns)".
    static QString toQtFilter(const QString& filter);
    // An address as the browser should get it: a bare host becomes http://host.
    static QString toUrlText(const QString& address);
};
