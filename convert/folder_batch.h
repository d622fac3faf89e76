// The folder mode: converts every image of the ticked source formats in a folder tree.
#pragma once

#include <cstdint>

class ConversionPanel;

namespace program {
// Running number of the "by order" naming rule; back to 0 after every batch.
inline std::int32_t sequenceCounter = 0;
}  // namespace program

// The folder branch of the start command: the batch, then the counter reset and the completion
// text. The panel must stay valid until it returns, even if the window closes meanwhile.
void runFolderBranch(ConversionPanel& panel);
// True while a batch is walking (it lets the window handle events once per folder).
bool folderBatchRunning();
// Asks a running batch to stop before its next file; the window calls this when it closes.
void cancelFolderBatch();
