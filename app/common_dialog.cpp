/*
 * Runs the desktop open-file dialog under the stored filter.
 */
#include "common_dialog.h"

#include "desktop_services.h"

CommonDialog::CommonDialog(QObject* parent) : QObject(parent) {}

bool CommonDialog::open(QWidget* parent) {
    const QString chosen = desktop().openFile(parent, m_filter);
    // An empty answer is a cancel, and the previous file name stays.
    if (chosen.isEmpty()) {
        return false;
    }
    m_fileName = chosen;
    return true;
}
