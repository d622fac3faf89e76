/*
 * Opens the file and folder dialogs in the folder of the last successful choice, and keeps
 * separate folders for files and for folders.
 */
#include "desktop_services.h"

#include <QFileInfo>

QString DesktopServices::openFile(QWidget* parent, const QString& filter) {
    const QString chosen = showOpenFile(parent, filter, m_lastFileFolder);
    // An empty choice leaves the remembered folder unchanged.
    if (!chosen.isEmpty()) {
        m_lastFileFolder = QFileInfo(chosen).absolutePath();
    }
    return chosen;
}

QString DesktopServices::browseFolder(QWidget* parent, const QString& title) {
    const QString chosen = showFolderBrowser(parent, title, m_lastBrowsedFolder);
    if (!chosen.isEmpty()) {
        m_lastBrowsedFolder = chosen;
    }
    return chosen;
}
