// zelvo-startup-time
//
// Starts the converter's window the way the program does (created event with its skin and web
// addresses, then show) and prints, once the window's first expose has been handled and painted,
// how long that took: since the process started (from the kernel's start time, in clock ticks of
// usually 10 ms) and since main began. Then closes the window as a user would, which stops
// imaging, and exits. Tab-separated: process-milliseconds  main-milliseconds
//
// Off the offscreen platform the desktop is replaced by one that opens nothing, so that timing
// runs never start a browser.
#include "desktop_services.h"
#include "zimg/imaging.h"
#include "main_window.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds since the kernel started this process, or a negative value when unknown.
double millisecondsSinceProcessStart() {
    std::ifstream in("/proc/self/stat");
    std::string stat;
    std::getline(in, stat);
    // The command name in field 2 may hold spaces; count fields after its closing parenthesis.
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long startTicks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 22) {
            startTicks = std::stoull(field);
            break;
        }
    }
    timespec now{};
    if (startTicks == 0 || clock_gettime(CLOCK_BOOTTIME, &now) != 0)
        return -1;
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double nowMs = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
    return nowMs - startTicks * 1000.0 / ticksPerSecond;
}

// Waits for the first expose of one window and, once the event loop has finished handling it,
// reports and closes the window.
class FirstFrame final : public QObject {
public:
    FirstFrame(MainWindow& window, Clock::time_point mainStarted)
        : m_window(window), m_mainStarted(mainStarted) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!m_seen && event->type() == QEvent::Expose && m_window.windowHandle() &&
            watched == m_window.windowHandle() && m_window.windowHandle()->isExposed()) {
            m_seen = true;
            QTimer::singleShot(0, this, [this] { report(); });
        }
        return false;
    }

private:
    void report() {
        const double sinceStart = millisecondsSinceProcessStart();
        const std::chrono::duration<double, std::milli> sinceMain = Clock::now() - m_mainStarted;
        std::printf("%.1f\t%.1f\n", sinceStart, sinceMain.count());
        std::fflush(stdout);
        m_window.close();
    }

    MainWindow& m_window;
    Clock::time_point m_mainStarted;
    bool m_seen = false;
};

}  // namespace

int main(int argc, char* argv[]) {
    const Clock::time_point mainStarted = Clock::now();
    zimg::tuneHeapForConversions();
    QApplication app(argc, argv);
    SilentDesktopServices quiet;
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
        setDesktop(&quiet);

    MainWindow window;
    FirstFrame firstFrame(window, mainStarted);
    app.installEventFilter(&firstFrame);
    return runConverter(window);
}
