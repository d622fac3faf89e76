#include "controls.h"

#include <QStatusBar>

QString statusText(QWidget&, int) { return {}; }
void setStatusText(QWidget&, int, const QString&) {}

TransparentLabel::TransparentLabel(QWidget* parent) : QLabel(parent) {}
