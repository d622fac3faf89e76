#include "common_dialog.h"

CommonDialog::CommonDialog(QObject* parent) : QObject(parent) {}
bool CommonDialog::open(QWidget*) { return false; }
