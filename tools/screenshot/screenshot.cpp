// zelvo-screenshot <out.png> [skin number]
//
// Builds the converter's window as the program does, runs its created event (skin 9), applies
// the given skin on top when one is named, and writes the window's picture to out.png. No
// browser and no dialog opens: the desktop is replaced by one that does nothing.
#include "apply_skin.h"
#include "desktop_services.h"
#include "main_window.h"

#include <QApplication>
#include <QPixmap>
#include <QTextStream>

#include <cstdio>

namespace {

int usage() {
    std::fputs("usage: zelvo-screenshot <out.png> [skin number 1-33]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList args = QApplication::arguments();
    if (args.size() < 2 || args.size() > 3) {
        return usage();
    }
    bool skinGiven = args.size() == 3;
    int skin = 0;
    if (skinGiven) {
        bool ok = false;
        skin = args.at(2).toInt(&ok);
        if (!ok) {
            return usage();
        }
    }

    SilentDesktopServices quiet;
    setDesktop(&quiet);
    int status = 0;
    {
        MainWindow window;
        window.onCreated();
        if (skinGiven) {
            applySkin(skin);
        }
        window.show();
        QApplication::processEvents();
        const QPixmap picture = window.grab();
        if (picture.isNull() || !picture.save(args.at(1), "PNG")) {
            std::fprintf(stderr, "zelvo-screenshot: cannot write %s\n", qPrintable(args.at(1)));
            status = 1;
        }
        // The window's closing event stops imaging as the program does at exit.
        window.close();
    }
    setDesktop(nullptr);
    return status;
}
