#include "pickers.h"

void openSourceFile(QWidget&) {}
void chooseDestinationFolder(QWidget&) {}
