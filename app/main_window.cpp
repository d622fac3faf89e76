#include "main_window.h"

#include <QCloseEvent>

MainWindow::MainWindow(QWidget* parent) : QWidget(parent) {}

void MainWindow::onCreated() { m_created = true; }

void MainWindow::closeEvent(QCloseEvent* event) { event->accept(); }
