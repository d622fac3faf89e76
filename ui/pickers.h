// The single-file panel's two pickers.
#pragma once

class PickerPanel;

// 打开...: the open-file dialog fills the source field and proposes the output name.
void openSourceFile(PickerPanel& panel);
// 浏览...: the folder browser fills the destination field, ending in the separator.
void chooseDestinationFolder(PickerPanel& panel);
