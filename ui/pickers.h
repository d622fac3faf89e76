// The single-file panel's two pickers.
#pragma once

class PickerPanel;
class QString;

// 打开...: the open-file dialog fills the source field and proposes the output name.
void openSourceFile(PickerPanel& panel);
// What a chosen source file does to the panel, from the dialog or dropped on the window: path
// into the source field, its name up to the first dot into the name field.
void takeSourceFile(PickerPanel& panel, const QString& path);
// 浏览...: the folder browser fills the destination field, ending in the separator.
void chooseDestinationFolder(PickerPanel& panel);
