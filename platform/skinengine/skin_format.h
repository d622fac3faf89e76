// Reading and writing skin files. Plain C++ with no Qt, so the build-time packer and the engine
// check a skin by the very same rules: a theme the packer accepts is one the engine applies.
// The layout of a skin file is described in skin_engine.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace skinfile {

inline constexpr unsigned char kSignature[4] = {'.', 'S', 'H', 'E'};
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 24;
// Large enough for any theme; keeps a hostile length field from asking for gigabytes.
inline constexpr std::size_t kMaxFileSize = 1u << 20;
inline constexpr int kMaxRadius = 12;
inline constexpr std::size_t kMaxNameBytes = 64;

enum class Status {
    Ok = 0,
    NoData,
    BadSignature,
    BadVersion,
    LengthMismatch,  // the length handed in is not the file size the header records
    BadChecksum,
    BadPadding,
    BadText,  // not UTF-8, a control character, or a line without "key = value"
    UnknownKey,
    DuplicateKey,
    MissingKey,
    BadValue,
    DoesNotFit,  // the theme needs more room than the file size allows
};

const char* statusName(Status status);

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// One skin's look. Every field is required in a theme text.
struct Theme {
    std::string name;
    Rgb windowTop, windowBottom;  // the window's own background, a vertical gradient
    Rgb card, cardBorder;         // group boxes are drawn as cards on the window
    int cardRadius = 0;
    Rgb titleBackground, titleText;  // a group box's caption, a chip on the card's edge
    Rgb text, disabledText;          // text on cards, dialogs and menus
    Rgb editBackground, editText, editBorder;
    int editRadius = 0;
    Rgb buttonTop, buttonBottom, buttonBorder, buttonText;
    Rgb buttonHoverTop, buttonHoverBottom;
    Rgb buttonPressedTop, buttonPressedBottom;
    int buttonRadius = 0;
    Rgb accent, accentText;  // selection, focus, the default button's edge
    Rgb link;
    Rgb statusTop, statusBottom, statusText, statusBorder;
    Rgb tooltipBackground, tooltipText;
    friend bool operator==(const Theme&, const Theme&) = default;
};

// The theme keys in their canonical order, with a theme's value of each as text ("#rrggbb",
// a decimal radius, or the name). Templates name values by these keys.
struct KeyValue {
    std::string_view key;
    std::string value;
};
std::vector<KeyValue> themeValues(const Theme& theme);

// Parses "key = value" lines; blank lines and lines starting with '#' are skipped. Every key must
// appear exactly once. On failure `theme` is left untouched and `detail` (if given) names the line.
Status parseTheme(std::string_view text, Theme& theme, std::string* detail = nullptr);
// The canonical text of a theme: one "key=value" line per key, in key order.
std::string themeText(const Theme& theme);

// Builds a complete skin file of exactly fileSize bytes holding the theme.
Status writeSkinFile(const Theme& theme, std::size_t fileSize, std::vector<unsigned char>& out);
// Checks a complete skin file and reads its theme. Reads only within data[0, length).
Status readSkinFile(std::span<const unsigned char> file, Theme& theme,
                    std::string* detail = nullptr);

std::uint32_t crc32(std::span<const unsigned char> bytes, std::uint32_t crc = 0);

}  // namespace skinfile
