#include "start_command.h"

void runStartCommand(QWidget&) {}
