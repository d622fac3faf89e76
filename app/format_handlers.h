// The five format radio buttons: each click sets the extension label and the target format.
#pragma once

#include <cstdint>

class QWidget;

// Shows the extension of targetFormat (1 to 5) in 透明标签1_扩展名, then stores targetFormat in
// program::targetFormat. A number outside the format table changes nothing.
void selectTargetFormat(QWidget& window, std::int32_t targetFormat);
