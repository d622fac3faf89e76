#include "qt_desktop_services.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QUrl>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {
DesktopServices* g_installed = nullptr;
}

DesktopServices& desktop() {
    static QtDesktopServices qtServices;
    return g_installed ? *g_installed : qtServices;
}

DesktopServices* setDesktop(DesktopServices* services) {
    DesktopServices* previous = g_installed;
    g_installed = services;
    return previous;
}

void QtDesktopServices::messageBox(const QString& text, const QString& title, Icon icon) {
#if defined(_WIN32)
    // The system's own message box, owned by no window. Task-modal, so that the program's windows
    // take no clicks until it is closed, as they would under an owned box.
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.utf16()),
                reinterpret_cast<const wchar_t*>(title.utf16()),
                MB_OK | MB_TASKMODAL | (icon == Icon::Information ? MB_ICONINFORMATION : 0));
#else
    QMessageBox box(icon == Icon::Information ? QMessageBox::Information : QMessageBox::NoIcon,
                    title, text, QMessageBox::Ok);
    box.exec();
#endif
}

QString QtDesktopServices::openFile(QWidget* parent, const QString& filter) {
    // Paths as the system writes them: "\\" on Windows, as the program shows and joins them.
    return QDir::toNativeSeparators(
        QFileDialog::getOpenFileName(parent, QString(), QString(), toQtFilter(filter)));
}

QString QtDesktopServices::browseFolder(QWidget* parent, const QString& title) {
    return QDir::toNativeSeparators(QFileDialog::getExistingDirectory(parent, title));
}

void QtDesktopServices::openWebAddress(const QString& address) {
    QDesktopServices::openUrl(QUrl(toUrlText(address)));
}

QString QtDesktopServices::toQtFilter(const QString& filter) {
    const qsizetype bar = filter.indexOf(u'|');
    if (bar < 0) {
        return filter;
    }
    QString patterns = filter.mid(bar + 1);
    patterns.replace(u';', u' ');
    return filter.left(bar) + QStringLiteral(" (") + patterns + u')';
}

QString QtDesktopServices::toUrlText(const QString& address) {
    const QUrl url(address);
    if (url.scheme().isEmpty() || url.host().isEmpty()) {
        return QStringLiteral("http://") + address;
    }
    return address;
}
