// The window's controls, made from one table of names, kinds, places, captions and looks.
#pragma once

#include "window_controls.h"

#include <QFont>

#include <span>

class QWidget;

// The table the window is built from, row by row; tests hold the built window against it.
namespace window_table {

enum class Kind {
    GroupBox,
    Label,
    TransparentLabel,
    Edit,
    Button,
    Radio,
    Check,
    Combo,
    DirectoryEdit,
    Picture,
    StatusBar,
    CommonDialog,
};

enum class Font { Inherited, Pua21Bold, Song12Bold, MsSansSerif };

enum State : unsigned {
    Plain = 0,
    Checked = 1u << 0,
    Disabled = 1u << 1,
    Hidden = 1u << 2,
    ReadOnly = 1u << 3,
    WhiteBackground = 1u << 4,
    AppendMakerAddress = 1u << 5,  // the caption ends with the maker's web address
};

inline constexpr int kNoColour = -1;

struct ControlRow {
    const char* name;
    Kind kind;
    const char* parent;  // nullptr: the window itself
    int left, top, width, height;
    const char* caption;
    int textRgb = kNoColour;  // 0xRRGGBB
    Font font = Font::Inherited;
    unsigned state = Plain;
    // Combo box: its items, '|' between them. Directory edit: its browser title. Picture box:
    // the resource it shows. Common dialog: its filter.
    const char* detail = nullptr;
};

// Every control of the window, containers before what they hold. Places are relative to the
// parent's top-left corner.
std::span<const ControlRow> controlRows();
// The font a row's Font names.
QFont fontOf(Font font);

}  // namespace window_table

// The status bar 状态条1 is this high and spans the client area's full width at its bottom.
inline constexpr int kStatusBarHeight = 20;

// Creates every control of the window as children of window, in their initial state, and returns
// the ones the program uses. The status bar is created without a place: the window keeps it at
// its bottom edge.
WindowControls buildControls(QWidget& window);

// Maps the Windows font names of the window's design onto a font that is installed here and has
// the Chinese glyphs. Safe to call more than once.
void registerFontSubstitutions();
