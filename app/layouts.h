// The two mode options switch the window between its single-file and its folder layout.
#pragma once

class MainWindow;

// Single-file panel shown, folder panel hidden, outer height 258, format row at top 168.
void applySingleFileLayout(MainWindow& window);
// Single-file panel hidden, folder panel shown, format row at top 220, outer height 308.
void applyFolderLayout(MainWindow& window);
