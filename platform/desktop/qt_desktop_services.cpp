#include "qt_desktop_services.h"

#include <QDesktopServices>
#include <QFile>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QStandardPaths>
#include <QStringList>
#include <QUrl>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

extern char** environ;
#endif

namespace {
DesktopServices* g_installed = nullptr;

#if !defined(_WIN32)
// Hands addresses to the desktop's launcher (xdg-open) one at a time, in the order they came, on
// a thread of its own so the window never waits. Each launcher is detached from the program:
// two started at once race, and the browser may show the second address first. So the next is
// started once the one before has returned, which xdg-open does once the browser has the
// address; a launcher that has not returned after kHandOver has started the browser itself
// (xdg-open waits for a browser it started until it closes), which by then has the address.
class OrderedLauncher {
public:
    static constexpr std::chrono::seconds kHandOver{5};

    explicit OrderedLauncher(std::string launcher) : m_launcher(std::move(launcher)) {}

    void open(const QString& address) {
        const std::lock_guard lock(m_mutex);
        m_pending.push_back(address.toStdString());
        if (!m_running) {
            m_running = true;
            std::thread([this] { run(); }).detach();
        }
    }

private:
    void run() {
        for (;;) {
            std::string address;
            {
                const std::lock_guard lock(m_mutex);
                if (m_pending.empty()) {
                    m_running = false;
                    return;
                }
                address = std::move(m_pending.front());
                m_pending.pop_front();
            }
            launchAndWait(address);
        }
    }

    void launchAndWait(std::string& address) const {
        std::string launcher = m_launcher;
        char* argv[] = {launcher.data(), address.data(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, launcher.c_str(), nullptr, nullptr, argv, environ) != 0) {
            return;
        }
        // Its own thread collects the launcher whenever it ends, so none is left a zombie.
        auto returned = std::make_shared<std::promise<void>>();
        std::future<void> done = returned->get_future();
        std::thread([pid, returned] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            returned->set_value();
        }).detach();
        done.wait_for(kHandOver);
    }

    const std::string m_launcher;
    std::mutex m_mutex;
    std::deque<std::string> m_pending;
    bool m_running = false;
};

// The launcher of the session, found once like Qt's own; null where there is none, and Qt's
// own way is taken.
OrderedLauncher* orderedLauncher() {
    // Never destroyed: its thread may still be handing over when the program ends.
    static OrderedLauncher* const launcher = [] {
        const QString found = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
        return found.isEmpty() ? nullptr : new OrderedLauncher(QFile::encodeName(found).toStdString());
    }();
    return launcher;
}
#endif
}  // namespace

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

QString QtDesktopServices::showOpenFile(QWidget* parent, const QString& filter,
                                        const QString& folder) {
    QFileDialog dialog(parent);
    prepareOpenFile(dialog, filter, folder);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    // Paths as the system writes them: "\\" on Windows, as the program shows and joins them.
    return QDir::toNativeSeparators(dialog.selectedFiles().constFirst());
}

void QtDesktopServices::prepareOpenFile(QFileDialog& dialog, const QString& filter,
                                        const QString& folder) {
    dialog.setFileMode(QFileDialog::ExistingFile);
    // The entries show their own descriptions: Qt would repeat the patterns after each.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setNameFilters(toQtFilter(filter).split(QStringLiteral(";;")));
    if (!folder.isEmpty()) {
        dialog.setDirectory(folder);
    }
}

QString QtDesktopServices::showFolderBrowser(QWidget* parent, const QString& title,
                                             const QString& folder) {
    return QDir::toNativeSeparators(QFileDialog::getExistingDirectory(parent, title, folder));
}

void QtDesktopServices::openWebAddress(const QString& address) {
    const QString url = toUrlText(address);
#if !defined(_WIN32)
    if (OrderedLauncher* launcher = orderedLauncher()) {
        launcher->open(QUrl(url).toString(QUrl::FullyEncoded));
        return;
    }
#endif
    // The Windows shell has handed the address over when this returns.
    QDesktopServices::openUrl(QUrl(url));
}

QString QtDesktopServices::toQtFilter(const QString& filter) {
    const QStringList parts = filter.split(u'|');
    if (parts.size() < 2) {
        return filter;
    }
    QStringList entries;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(u';', u' ');
        entries << parts[i] + QStringLiteral(" (") + patterns + u')';
    }
    return entries.join(QStringLiteral(";;"));
}

QString QtDesktopServices::toUrlText(const QString& address) {
    const QUrl url(address);
    if (url.scheme().isEmpty() || url.host().isEmpty()) {
        return QStringLiteral("http://") + address;
    }
    return address;
}
