#include "folder_batch.h"

void runFolderBranch(QWidget&) {}
bool folderBatchRunning() { return false; }
void cancelFolderBatch() {}
