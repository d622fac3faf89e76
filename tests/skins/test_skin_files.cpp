// The skin catalogue the program carries, the theme rules shared by packer and engine, and the
// packer itself.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "skin_catalogue.h"
#include "skin_format.h"

namespace {

using skinfile::Status;

// The catalogue's file sizes, skins 1 to 33.
constexpr std::size_t kCatalogueSizes[kSkinCount] = {
    15574, 9533,  19786, 19497, 17699, 41098, 12564, 18930, 13192, 24409, 30738,
    8321,  26370, 15733, 12105, 23603, 20863, 16746, 11676, 17997, 12882, 37461,
    30958, 25715, 34523, 28961, 29447, 15562, 20738, 18765, 31134, 44110, 20275};

// Returns an empty array when the file cannot be opened. For a missing source this gives empty
// text, which parseTheme refuses with MissingKey.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Pads the number to two digits: 9 gives ".../skin09.theme".
QString sourcePath(int number) {
    return QStringLiteral(SKIN_SOURCES_DIR "/skin%1.theme").arg(number, 2, 10, QLatin1Char('0'));
}

// For every catalogue skin, checks the exact size, the ".SHE" signature, and that the unpacked
// theme equals its parsed source. Each theme must also differ from every earlier one.
TEST(SkinCatalogue, EachSkinHasItsSizeSignatureAndTheThemeOfItsSource) {
    std::vector<skinfile::Theme> themes;
    for (int number = 1; number <= kSkinCount; ++number) {
        SCOPED_TRACE(number);
        const auto file = skinFile(number);
        ASSERT_EQ(file.size(), kCatalogueSizes[number - 1]);
        EXPECT_EQ(std::memcmp(file.data(), ".SHE", 4), 0);

        skinfile::Theme packed;
        skinfile::Theme source;
        ASSERT_EQ(skinfile::readSkinFile(file, packed), Status::Ok);
        ASSERT_EQ(skinfile::parseTheme(readAll(sourcePath(number)).toStdString(), source),
                  Status::Ok);
        EXPECT_EQ(packed, source) << "skin " << number << " is not packed from its own source";
        for (const skinfile::Theme& earlier : themes) {
            EXPECT_FALSE(packed == earlier) << "two skins look the same";
        }
        themes.push_back(packed);
    }
}

// WCAG contrast ratio of two colours, 1 to 21.
double contrast(skinfile::Rgb a, skinfile::Rgb b) {
    // Converts each channel from 0–255 to linear light and weights the channels into one
    // luminance. White gives 1 on each channel and a luminance of 1; black gives 0.
    const auto luminance = [](skinfile::Rgb c) {
        const auto channel = [](std::uint8_t v) {
            const double x = v / 255.0;
            return x <= 0.03928 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b);
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // The lighter colour is always on top, so the ratio runs from 1 up to 21. Black on white gives
    // (1 + 0.05) / (0 + 0.05) = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Every skin must keep the program readable: text the skin colours itself has normal-text
// contrast, and cards and edit boxes stay light enough that the window's own label and edit
// colours read almost as well as on white.
TEST(SkinCatalogue, EverySkinKeepsTextReadable) {
    // These are colours the window may set on its own labels and edit boxes. The first three are
    // the ones the engine test gives its controls.
    const skinfile::Rgb white{255, 255, 255};
    const skinfile::Rgb ownColours[] = {{255, 0, 0},   {0, 0, 255},  {255, 0, 255},  {88, 48, 224},
                                        {255, 128, 0}, {96, 96, 96}, {255, 80, 128}, {0, 0, 0}};
    for (int number = 1; number <= kSkinCount; ++number) {
        SCOPED_TRACE(number);
        skinfile::Theme t;
        ASSERT_EQ(skinfile::readSkinFile(skinFile(number), t), Status::Ok);
        const struct {
            const char* what;
            skinfile::Rgb text, background;
        } pairs[] = {
            {"text on cards", t.text, t.card},
            {"edit text", t.editText, t.editBackground},
            {"button text, top", t.buttonText, t.buttonTop},
            {"button text, bottom", t.buttonText, t.buttonBottom},
            {"hovered button, top", t.buttonText, t.buttonHoverTop},
            {"hovered button, bottom", t.buttonText, t.buttonHoverBottom},
            {"pressed button, top", t.buttonText, t.buttonPressedTop},
            {"pressed button, bottom", t.buttonText, t.buttonPressedBottom},
            {"caption chip", t.titleText, t.titleBackground},
            {"status bar, top", t.statusText, t.statusTop},
            {"status bar, bottom", t.statusText, t.statusBottom},
            {"tool tip", t.tooltipText, t.tooltipBackground},
            {"selection", t.accentText, t.accent},
        };
        for (const auto& p : pairs) {
            // 4.5 is the minimum contrast for normal text.
            EXPECT_GE(contrast(p.text, p.background), 4.5) << p.what;
        }
        for (const skinfile::Rgb own : ownColours) {
            // A label colour must keep 85% of its contrast against white. Black, at 21 on white,
            // must reach at least 17.85 on the card.
            EXPECT_GE(contrast(own, t.card), 0.85 * contrast(own, white)) << "label on card";
            EXPECT_GE(contrast(own, t.editBackground), 0.85 * contrast(own, white)) << "edit";
        }
    }
}

TEST(SkinCatalogue, OnlyOneToThirtyThreeSelectASkin) {
    // Includes zero, the neighbours of the valid range and both int32 extremes. None of them may
    // select a skin.
    for (std::int32_t number : {0, 34, -1, INT32_MIN, INT32_MAX}) {
        EXPECT_TRUE(skinFile(number).empty()) << number;
    }
    EXPECT_FALSE(skinFile(1).empty());
    EXPECT_FALSE(skinFile(33).empty());
}

// A valid theme text with the line of `key` replaced (or removed, when `line` is empty).
std::string withLine(std::string text, const std::string& key, const std::string& line) {
    // The leading "\n" and trailing "=" match only a whole key, so "card" does not find
    // "card-radius". When there is no match, the key must open the text; rfind with position 0 is
    // a prefix test.
    const std::size_t at = text.find("\n" + key + "=");
    const std::size_t start = at == std::string::npos ? 0 : at + 1;
    EXPECT_TRUE(at != std::string::npos || text.rfind(key + "=", 0) == 0) << key;
    const std::size_t end = text.find('\n', start);
    // Replaces through the line's newline, so an empty line removes the line entirely.
    text.replace(start, end + 1 - start, line.empty() ? "" : line + "\n");
    return text;
}

// Builds a valid theme text from skin 9 and checks which changes to it parseTheme accepts and
// which it refuses, and with which status.
TEST(ThemeText, RulesSharedByPackerAndEngine) {
    skinfile::Theme house;
    ASSERT_EQ(skinfile::readSkinFile(skinFile(9), house), Status::Ok);
    const std::string valid = skinfile::themeText(house);

    struct Case {
        const char* name;
        std::string text;
        Status expected;
    };
    // Rebuilds the same theme with a comment, a blank CRLF line, and spaces and a tab around keys,
    // '=' and values. It must parse to the same theme.
    std::string spaced = "# a comment\r\n\r\n";
    for (const skinfile::KeyValue& kv : skinfile::themeValues(house)) {
        spaced += "  " + std::string(kv.key) + "\t =  " + kv.value + " \r\n";
    }
    std::string upperHex = valid;
    // Adding 7 skips "\ncard=#" and lands on the first hex digit.
    const std::size_t card = upperHex.find("\ncard=#") + 7;
    for (std::size_t i = card; i < card + 6; ++i) {
        upperHex[i] = char(std::toupper(static_cast<unsigned char>(upperHex[i])));
    }
    // The limits shown: colours must be exactly six hex digits after '#'. A card radius of 13 or
    // -1 is refused. A name must be non-empty, and 65 characters is too long. Malformed UTF-8 and
    // control characters give BadText.
    const Case cases[] = {
        {"canonical", valid, Status::Ok},
        {"comments, blanks, CRLF, spaces", spaced, Status::Ok},
        {"upper-case hex", upperHex, Status::Ok},
        {"unknown key", valid + "shadow=#000000\n", Status::UnknownKey},
        {"key twice", valid + "card=#ffffff\n", Status::DuplicateKey},
        {"key missing", withLine(valid, "accent", ""), Status::MissingKey},
        {"empty text", "", Status::MissingKey},
        {"short colour", withLine(valid, "card", "card=#fff"), Status::BadValue},
        {"colour not hex", withLine(valid, "card", "card=#gg0000"), Status::BadValue},
        {"named colour", withLine(valid, "card", "card=red"), Status::BadValue},
        {"colour with alpha", withLine(valid, "card", "card=#ffffff80"), Status::BadValue},
        {"style sheet smuggled in a colour", withLine(valid, "card", "card=#fff; }"),
         Status::BadValue},
        {"radius too large", withLine(valid, "card-radius", "card-radius=13"), Status::BadValue},
        {"radius negative", withLine(valid, "card-radius", "card-radius=-1"), Status::BadValue},
        {"radius not a number", withLine(valid, "card-radius", "card-radius=4px"),
         Status::BadValue},
        {"empty name", withLine(valid, "name", "name="), Status::BadValue},
        {"name too long", withLine(valid, "name", "name=" + std::string(65, 'x')),
         Status::BadValue},
        {"line without '='", valid + "card #ffffff\n", Status::BadText},
        {"invalid UTF-8", withLine(valid, "name", "name=\xff"), Status::BadText},
        {"overlong UTF-8", withLine(valid, "name", "name=\xc0\xaf"), Status::BadText},
        {"UTF-8 surrogate", withLine(valid, "name", "name=\xed\xa0\x80"), Status::BadText},
        {"cut UTF-8 sequence", valid + "\xe6\x9c", Status::BadText},
        {"escape character", withLine(valid, "name", "name=a\x1b[0m"), Status::BadText},
        {"NUL inside", withLine(valid, "name", std::string("name=a\0b", 8)), Status::BadText},
    };
    // A refusal must leave the target theme unchanged, shown by the sentinel name, and must fill
    // in a non-empty detail.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        skinfile::Theme parsed;
        parsed.name = "untouched";
        std::string detail;
        EXPECT_EQ(skinfile::parseTheme(c.text, parsed, &detail), c.expected) << detail;
        if (c.expected == Status::Ok) {
            EXPECT_EQ(parsed, house);
        } else {
            EXPECT_EQ(parsed.name, "untouched") << "a refused theme must leave the target alone";
            EXPECT_FALSE(detail.empty());
        }
    }
    // A Chinese name is fine.
    skinfile::Theme named;
    // A multi-byte UTF-8 name is valid text, unlike the broken sequences above.
    EXPECT_EQ(skinfile::parseTheme(withLine(valid, "name", "name=杏色"), named), Status::Ok);
}

TEST(SkinFileWriting, FileOfExactSizeOrNothing) {
    // The header's checksum is the common CRC-32, so other tools can check a skin file.
    const unsigned char check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0xcbf43926 is the standard CRC-32 check value for the ASCII digits "123456789".
    EXPECT_EQ(skinfile::crc32(check), 0xcbf43926u);

    skinfile::Theme house;
    ASSERT_EQ(skinfile::readSkinFile(skinFile(9), house), Status::Ok);
    // The smallest size that holds the header and the theme text.
    const std::size_t needed = skinfile::kHeaderSize + skinfile::themeText(house).size();

    std::vector<unsigned char> file;
    ASSERT_EQ(skinfile::writeSkinFile(house, needed, file), Status::Ok);
    EXPECT_EQ(file.size(), needed);
    skinfile::Theme back;
    EXPECT_EQ(skinfile::readSkinFile(file, back), Status::Ok);
    EXPECT_EQ(back, house);

    std::vector<unsigned char> untouched = {1, 2, 3};
    // One byte short, zero, and one past kMaxFileSize must each give DoesNotFit. The output vector
    // keeps its three bytes each time.
    for (std::size_t size : {needed - 1, std::size_t(0), skinfile::kMaxFileSize + 1}) {
        EXPECT_EQ(skinfile::writeSkinFile(house, size, untouched), Status::DoesNotFit) << size;
        EXPECT_EQ(untouched.size(), 3u);
    }
}

// Any single flipped bit anywhere in a skin file, and any cut, is caught before the theme is
// trusted: the checksum covers the header, the theme and the padding alike.
TEST(SkinFileReading, EveryFlippedBitAndEveryCutIsRefused) {
    // Skin 12 is the smallest catalogue file, at 8321 bytes.
    const auto smallest = skinFile(12);
    std::vector<unsigned char> file(smallest.begin(), smallest.end());
    skinfile::Theme theme;
    for (std::size_t at = 0; at < file.size(); ++at) {
        // Each byte gets one flipped bit, cycling through bit positions 0 to 7. The byte is
        // restored before moving on.
        const unsigned char bit = 1u << (at % 8);
        file[at] ^= bit;
        ASSERT_NE(skinfile::readSkinFile(file, theme), Status::Ok) << "byte " << at;
        file[at] ^= bit;
    }
    // Cuts at 0, 97, 194 and so on, each shorter than the file.
    for (std::size_t length = 0; length < file.size(); length += 97) {
        ASSERT_NE(skinfile::readSkinFile({file.data(), length}, theme), Status::Ok) << length;
    }
    // Confirms every restore worked, so the refusals above came from the single damaged byte.
    EXPECT_EQ(skinfile::readSkinFile(file, theme), Status::Ok);
}

// exitCode is -1 when the packer crashed. errors holds its standard error, and wrote says whether
// the output file exists.
struct PackRun {
    int exitCode;
    QString errors;
    bool wrote;
};

// Runs "pack source size out" and allows the packer up to a minute.
PackRun runPacker(const QString& source, const QString& size, const QString& out) {
    QProcess packer;
    packer.start(QStringLiteral(SKINPACK_PATH), {QStringLiteral("pack"), source, size, out});
    EXPECT_TRUE(packer.waitForFinished(60000));
    return {packer.exitStatus() == QProcess::NormalExit ? packer.exitCode() : -1,
            QString::fromLocal8Bit(packer.readAllStandardError()), QFileInfo::exists(out)};
}

TEST(SkinPacker, PacksToTheExactSizeAndFailsTheBuildOtherwise) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString house = sourcePath(9);
    const QString unknownKey = dir.filePath(QStringLiteral("unknown.theme"));
    {
        QFile file(unknownKey);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(readAll(house) + "gloss = #ffffff\n");
    }

    struct Case {
        const char* name;
        QString source;
        QString size;
        bool succeeds;
        const char* errorMentions;
    };
    // "fits" uses 8321 and expects an empty errorMentions, which every error text contains.
    const Case cases[] = {
        {"fits", house, QStringLiteral("8321"), true, ""},
        {"does not fit", house, QStringLiteral("600"), false, "does not fit"},
        {"unknown key", unknownKey, QStringLiteral("8321"), false, "gloss"},
        {"missing source", dir.filePath(QStringLiteral("none.theme")), QStringLiteral("8321"),
         false, "cannot read"},
        {"size not a number", house, QStringLiteral("83x"), false, "bad file size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString out = dir.filePath(QStringLiteral("out.she"));
        // Removing any earlier output means wrote reports only this run.
        QFile::remove(out);
        const PackRun run = runPacker(c.source, c.size, out);
        EXPECT_EQ(run.exitCode == 0, c.succeeds) << run.errors.toStdString();
        EXPECT_EQ(run.wrote, c.succeeds);
        EXPECT_TRUE(run.errors.contains(QLatin1String(c.errorMentions)))
            << run.errors.toStdString();
        if (c.succeeds) {
            const QByteArray packed = readAll(out);
            // The packed file must be exactly the size requested on the command line.
            EXPECT_EQ(packed.size(), c.size.toInt());
            skinfile::Theme theme;
            EXPECT_EQ(skinfile::readSkinFile({reinterpret_cast<const unsigned char*>(packed.data()),
                                              std::size_t(packed.size())},
                                             theme),
                      Status::Ok);
        }
    }
}

}  // namespace
