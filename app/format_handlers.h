// The format radio buttons: each click sets the extension label and the target format.
#pragma once

#include "window_controls.h"

#include <cstdint>

// Shows the extension of targetFormat's row of the format table in the extension label, then
// stores targetFormat in program::targetFormat. A number no row has changes nothing.
void selectTargetFormat(const WindowControls& controls, std::int32_t targetFormat);
