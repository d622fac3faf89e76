// The window's controls, made from one table of names, kinds, places, captions and looks.
#pragma once

#include "window_controls.h"

class QWidget;

// The status bar 状态条1 is this high and spans the client area's full width at its bottom.
inline constexpr int kStatusBarHeight = 20;

// Creates every control of the window as children of window, in their initial state, and returns
// the ones the program uses. The status bar is created without a place: the window keeps it at
// its bottom edge.
WindowControls buildControls(QWidget& window);

// Maps the Windows font names of the window's design onto a font that is installed here and has
// the Chinese glyphs. Safe to call more than once.
void registerFontSubstitutions();
