/*
 * Reads and writes the skin file: a 24-byte little-endian header, a theme text of "key=value"
 * lines, and zero padding up to a fixed file size. kFields is the one table tying each key to a
 * Theme member, so parsing, the missing-key check and writing all follow it. readSkinFile checks
 * signature, header fields, sizes, CRC-32 and padding, in that order, before parseTheme sees any
 * text. writeSkinFile builds the same layout and computes the checksum last, while its field is
 * still zero. Parsing fills a scratch Theme and moves it into the caller's only on success.
 */
#include "skin_format.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace skinfile {
namespace {

// Every entry in kFields sets exactly one of the three member pointers. Users test colour, then
// radius, and otherwise take text.
struct Field {
    std::string_view key;
    Rgb Theme::*colour = nullptr;
    int Theme::*radius = nullptr;
    std::string Theme::*text = nullptr;
};

// The order here is the order themeText writes keys in. Each entry's position is also its index
// into parseTheme's seen array.
constexpr std::array kFields = {
    Field{"name", nullptr, nullptr, &Theme::name},
    Field{"window-top", &Theme::windowTop},
    Field{"window-bottom", &Theme::windowBottom},
    Field{"card", &Theme::card},
    Field{"card-border", &Theme::cardBorder},
    Field{"card-radius", nullptr, &Theme::cardRadius},
    Field{"title-background", &Theme::titleBackground},
    Field{"title-text", &Theme::titleText},
    Field{"text", &Theme::text},
    Field{"disabled-text", &Theme::disabledText},
    Field{"edit-background", &Theme::editBackground},
    Field{"edit-text", &Theme::editText},
    Field{"edit-border", &Theme::editBorder},
    Field{"edit-radius", nullptr, &Theme::editRadius},
    Field{"button-top", &Theme::buttonTop},
    Field{"button-bottom", &Theme::buttonBottom},
    Field{"button-border", &Theme::buttonBorder},
    Field{"button-text", &Theme::buttonText},
    Field{"button-hover-top", &Theme::buttonHoverTop},
    Field{"button-hover-bottom", &Theme::buttonHoverBottom},
    Field{"button-pressed-top", &Theme::buttonPressedTop},
    Field{"button-pressed-bottom", &Theme::buttonPressedBottom},
    Field{"button-radius", nullptr, &Theme::buttonRadius},
    Field{"accent", &Theme::accent},
    Field{"accent-text", &Theme::accentText},
    Field{"link", &Theme::link},
    Field{"status-top", &Theme::statusTop},
    Field{"status-bottom", &Theme::statusBottom},
    Field{"status-text", &Theme::statusText},
    Field{"status-border", &Theme::statusBorder},
    Field{"tooltip-background", &Theme::tooltipBackground},
    Field{"tooltip-text", &Theme::tooltipText},
};

// Offsets of the header fields; all integers are little-endian.
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kHeaderSizeAt = 6;
constexpr std::size_t kFileSizeAt = 8;
constexpr std::size_t kThemeSizeAt = 12;
constexpr std::size_t kChecksumAt = 16;
constexpr std::size_t kFlagsAt = 20;

std::uint32_t read16(const unsigned char* p) {
    return p[0] | (p[1] << 8);
}
std::uint32_t read32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
void write16(unsigned char* p, std::uint32_t v) {
    p[0] = v & 0xff;
    p[1] = (v >> 8) & 0xff;
}
void write32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = (v >> (8 * i)) & 0xff;
    }
}

// Strict UTF-8 (no overlong forms, no surrogates) and no control characters besides tab and the
// line ends, so a theme text can never smuggle a NUL or an escape into a style sheet.
bool isCleanUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            // Rejects C0 controls other than tab, LF and CR, and also DEL (0x7f).
            if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
                return false;
            }
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint32_t cp;
        // The lead byte gives the sequence length and its payload bits. A stray continuation byte
        // (10xxxxxx) or a byte 0xf8 and up lands in the final else.
        if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // True when fewer than extra bytes follow the lead. For example, at i = 5 in a 7-byte
        // string with extra = 2, only one byte remains after the lead, so the string is rejected.
        if (s.size() - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char cc = s[i + k];
            if ((cc & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Smallest code point each length may encode; anything below is an overlong form. For
        // example, C0 80 decodes to 0, which is below 0x80.
        static constexpr std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
        // The 0x10ffff bound also catches four-byte leads from f5 up and f4 followed by 90 or
        // more.
        if (cp < kSmallest[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::string_view trimmed(std::string_view s) {
    // '\n' is not blank here because lines are already split on it. Trimming '\r' makes CRLF files
    // parse like LF files.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && blank(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Hex digits may be either case. For example, "#1A2b3C" gives {0x1a, 0x2b, 0x3c}, while "1a2b3c"
// or "#1a2b3" are refused.
bool parseColour(std::string_view v, Rgb& out) {
    if (v.size() != 7 || v[0] != '#') {
        return false;
    }
    std::uint8_t bytes[3];
    for (int i = 0; i < 3; ++i) {
        const int hi = hexDigit(v[1 + 2 * i]);
        const int lo = hexDigit(v[2 + 2 * i]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        bytes[i] = std::uint8_t(hi * 16 + lo);
    }
    out = {bytes[0], bytes[1], bytes[2]};
    return true;
}

// One or two decimal digits only, so "07" is read as 7 but "007" and "+7" are refused. The value
// must also not exceed kMaxRadius.
bool parseRadius(std::string_view v, int& out) {
    if (v.empty() || v.size() > 2 ||
        !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    const int n = v.size() == 1 ? v[0] - '0' : (v[0] - '0') * 10 + (v[1] - '0');
    if (n > kMaxRadius) {
        return false;
    }
    out = n;
    return true;
}

// Always writes lowercase digits, so an upper-case colour read by parseColour comes back
// lowercase.
std::string colourText(Rgb c) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s = "#";
    for (std::uint8_t b : {c.r, c.g, c.b}) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

void describe(std::string* detail, std::size_t line, std::string_view what) {
    if (detail) {
        *detail = "line " + std::to_string(line) + ": " + std::string(what);
    }
}

// Built by appending: GCC 12 warns falsely (-Wrestrict) about "'" + std::string(...) chains.
std::string quotedKey(std::string_view key, std::string_view rest) {
    std::string text;
    text.reserve(key.size() + rest.size() + 2);
    text.append(1, '\'').append(key).append(1, '\'').append(rest);
    return text;
}

}  // namespace

const char* statusName(Status status) {
    switch (status) {
        case Status::Ok:
            return "ok";
        case Status::NoData:
            return "no data";
        case Status::BadSignature:
            return "not a skin file (no .SHE signature)";
        case Status::BadVersion:
            return "unsupported skin file version";
        case Status::LengthMismatch:
            return "length does not match the recorded file size";
        case Status::BadChecksum:
            return "checksum mismatch";
        case Status::BadPadding:
            return "padding is not zero";
        case Status::BadText:
            return "malformed theme text";
        case Status::UnknownKey:
            return "unknown theme key";
        case Status::DuplicateKey:
            return "theme key given twice";
        case Status::MissingKey:
            return "theme key missing";
        case Status::BadValue:
            return "bad theme value";
        case Status::DoesNotFit:
            return "theme does not fit the file size";
    }
    return "unknown status";
}

// Reflected CRC-32 with polynomial 0xedb88320, table built at compile time. The inversion on entry
// undoes the one on exit, so results chain: crc32(b, crc32(a)) equals the CRC of a followed by b.
// readSkinFile relies on this.
std::uint32_t crc32(std::span<const unsigned char> bytes, std::uint32_t crc) {
    static constexpr auto kTable = [] {
        std::array<std::uint32_t, 256> table{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                // 0u - (c & 1) is all ones when the low bit is set and zero otherwise, so the
                // polynomial is XORed in without a branch.
                c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
            }
            table[n] = c;
        }
        return table;
    }();
    crc = ~crc;
    for (unsigned char b : bytes) {
        crc = kTable[(crc ^ b) & 0xff] ^ (crc >> 8);
    }
    return ~crc;
}

// One entry per kFields element, in table order, with colours as "#rrggbb" and radii in decimal.
std::vector<KeyValue> themeValues(const Theme& theme) {
    std::vector<KeyValue> values;
    values.reserve(kFields.size());
    for (const Field& f : kFields) {
        if (f.colour) {
            values.push_back({f.key, colourText(theme.*f.colour)});
        } else if (f.radius) {
            values.push_back({f.key, std::to_string(theme.*f.radius)});
        } else {
            values.push_back({f.key, theme.*f.text});
        }
    }
    return values;
}

Status parseTheme(std::string_view text, Theme& theme, std::string* detail) {
    if (!isCleanUtf8(text)) {
        describe(detail, 0, "not clean UTF-8 text");
        return Status::BadText;
    }
    Theme parsed;
    std::array<bool, kFields.size()> seen{};
    std::size_t lineNo = 0;
    // A last line without '\n' is still read, and a trailing '\n' adds no empty extra line because
    // text is then empty.
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++lineNo;
        const std::string_view line = trimmed(raw);
        // Only a '#' at the start of a trimmed line marks a comment, so colour values after '='
        // are unaffected.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // Splits at the first '=', so a name value may itself contain '='.
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            describe(detail, lineNo, "expected key = value");
            return Status::BadText;
        }
        const std::string_view key = trimmed(line.substr(0, eq));
        const std::string_view value = trimmed(line.substr(eq + 1));
        const auto it = std::find_if(kFields.begin(), kFields.end(),
                                     [&](const Field& f) { return f.key == key; });
        if (it == kFields.end()) {
            describe(detail, lineNo, "unknown key '" + std::string(key) + "'");
            return Status::UnknownKey;
        }
        const std::size_t index = std::size_t(it - kFields.begin());
        // A repeated key is refused even when it repeats the same value.
        if (seen[index]) {
            describe(detail, lineNo, quotedKey(key, " given twice"));
            return Status::DuplicateKey;
        }
        seen[index] = true;
        bool ok;
        if (it->colour) {
            ok = parseColour(value, parsed.*it->colour);
        } else if (it->radius) {
            ok = parseRadius(value, parsed.*it->radius);
        } else {
            // The name is stored before its check, but on failure parsed is discarded, so the
            // caller never sees it. The limit counts bytes, not characters.
            ok = !value.empty() && value.size() <= kMaxNameBytes;
            parsed.*it->text = std::string(value);
        }
        if (!ok) {
            describe(detail, lineNo, "bad value for " + quotedKey(key, ""));
            return Status::BadValue;
        }
    }
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (!seen[i]) {
            // Reported with the last line number, since no line is at fault.
            describe(detail, lineNo, quotedKey(kFields[i].key, " is missing"));
            return Status::MissingKey;
        }
    }
    // The caller's theme is replaced only here, after every key was seen and valid.
    theme = std::move(parsed);
    return Status::Ok;
}

std::string themeText(const Theme& theme) {
    std::string text;
    for (const KeyValue& kv : themeValues(theme)) {
        text.append(kv.key).append("=").append(kv.value).append("\n");
    }
    return text;
}

Status writeSkinFile(const Theme& theme, std::size_t fileSize, std::vector<unsigned char>& out) {
    const std::string text = themeText(theme);
    // The short-circuit evaluates fileSize - kHeaderSize only once fileSize is at least
    // kHeaderSize, so the subtraction cannot wrap.
    if (fileSize > kMaxFileSize || fileSize < kHeaderSize || text.size() > fileSize - kHeaderSize) {
        return Status::DoesNotFit;
    }
    // Zero fill gives the padding, a zero flags field and a zero checksum field before the CRC is
    // taken.
    std::vector<unsigned char> file(fileSize, 0);
    std::memcpy(file.data(), kSignature, sizeof kSignature);
    write16(&file[kVersionAt], kVersion);
    write16(&file[kHeaderSizeAt], kHeaderSize);
    write32(&file[kFileSizeAt], std::uint32_t(fileSize));
    write32(&file[kThemeSizeAt], std::uint32_t(text.size()));
    std::memcpy(file.data() + kHeaderSize, text.data(), text.size());
    // The CRC covers the whole buffer while these four bytes are still zero, matching how
    // readSkinFile recomputes it.
    write32(&file[kChecksumAt], crc32(file));
    out = std::move(file);
    return Status::Ok;
}

Status readSkinFile(std::span<const unsigned char> file, Theme& theme, std::string* detail) {
    if (file.data() == nullptr || file.empty()) {
        return Status::NoData;
    }
    // Tested before the header length, so any short file without the signature reports
    // BadSignature rather than LengthMismatch.
    if (file.size() < sizeof kSignature ||
        std::memcmp(file.data(), kSignature, sizeof kSignature) != 0) {
        return Status::BadSignature;
    }
    if (file.size() < kHeaderSize) {
        return Status::LengthMismatch;
    }
    const unsigned char* p = file.data();
    if (read16(p + kVersionAt) != kVersion || read16(p + kHeaderSizeAt) != kHeaderSize ||
        read32(p + kFlagsAt) != 0) {
        return Status::BadVersion;
    }
    const std::uint32_t fileSize = read32(p + kFileSizeAt);
    const std::uint32_t themeSize = read32(p + kThemeSizeAt);
    // fileSize equal to file.size() already implies it is at least kHeaderSize, so the subtraction
    // cannot wrap. For example, in a 1024-byte file a theme of up to 1000 bytes fits.
    if (fileSize != file.size() || fileSize > kMaxFileSize || themeSize > fileSize - kHeaderSize) {
        return Status::LengthMismatch;
    }
    // The CRC is taken in three pieces, with four zero bytes in place of the stored checksum. This
    // gives the same value writeSkinFile computed over its zeroed field.
    std::uint32_t crc = crc32(file.first(kChecksumAt));
    static constexpr unsigned char kZeros[4] = {};
    crc = crc32(kZeros, crc);
    crc = crc32(file.subspan(kChecksumAt + 4), crc);
    if (crc != read32(p + kChecksumAt)) {
        return Status::BadChecksum;
    }
    // Everything from the end of the theme text to the end of the file.
    const auto padding = file.subspan(kHeaderSize + themeSize);
    if (std::any_of(padding.begin(), padding.end(), [](unsigned char b) { return b != 0; })) {
        return Status::BadPadding;
    }
    // A view into the caller's bytes, not NUL-terminated. parseTheme copies what it keeps.
    const std::string_view text(reinterpret_cast<const char*>(p + kHeaderSize), themeSize);
    return parseTheme(text, theme, detail);
}

}  // namespace skinfile
