// The folder mode: converts every image of the ticked source formats in a folder tree.
#pragma once

class QWidget;

// The folder branch of the start command: the batch, then the counter reset and the completion
// text.
void runFolderBranch(QWidget& window);
// True while a batch is walking (it lets the window handle events once per folder).
bool folderBatchRunning();
// Asks a running batch to stop before its next file; the window calls this when it closes.
void cancelFolderBatch();
