// What a skin does to the application: its theme becomes the Fusion style, a palette and a style
// sheet. This is the half of the engine that needs the widget toolkit.
#pragma once

#include "skin_format.h"

// Applies theme to the running QApplication. False, changing nothing, when no QApplication runs
// on the calling thread.
bool applyTheme(const skinfile::Theme& theme);
