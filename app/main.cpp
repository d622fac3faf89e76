/*
 * Tunes the heap, builds the window and runs it until it closes.
 */
#include "zimg/imaging.h"
#include "main_window.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    zimg::tuneHeapForConversions();
    QApplication app(argc, argv);
    MainWindow window;
    return runConverter(window);
}
