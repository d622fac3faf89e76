// The built engine library, loaded by its path the way the program loads it, fed the program's
// own skin files and damaged ones.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QLibrary>
#include <QLineEdit>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "skin_catalogue.h"
#include "skin_format.h"

namespace {

using Attach = std::int32_t (*)(const unsigned char*, std::int32_t, const char*, std::int32_t,
                                std::int32_t, std::int32_t);

// Loads the engine library and resolves SkinH_AttachRes once for the whole test program, because
// both locals are static. A failed load is reported only on the first call, and every later call
// returns the same pointer, which may be null. SetUp asserts it is not null, so each test stops
// early instead of calling through null. The library stays loaded for the life of the process.
Attach engineEntry() {
    static QLibrary library(QStringLiteral(SKIN_ENGINE_PATH));
    // The lambda runs only once, when the static is first initialized.
    static const Attach entry = [] {
        EXPECT_TRUE(library.load()) << library.errorString().toStdString();
        return reinterpret_cast<Attach>(library.resolve("SkinH_AttachRes"));
    }();
    return entry;
}

// Copies the catalogue bytes into a vector the caller owns, so a test can change, extend or free
// its copy.
std::vector<unsigned char> copyOf(std::int32_t number) {
    const auto file = skinFile(number);
    return {file.begin(), file.end()};
}

// Passes the whole buffer as its length, with an empty string and zeros for the last three
// arguments. The tests read a result of 1 as applied and 0 as refused.
std::int32_t attach(const std::vector<unsigned char>& bytes) {
    return engineEntry()(bytes.data(), std::int32_t(bytes.size()), "", 0, 0, 0);
}

// What a skin changes in the application.
struct Look {
    QString style;
    QPalette palette;
    QString sheet;
    // Two looks are equal only when the style name, the whole palette and the application style
    // sheet all match. Any change a skin makes to one of them therefore shows up.
    bool operator==(const Look& o) const {
        return style == o.style && palette == o.palette && sheet == o.sheet;
    }
};

// Reads from the running QApplication, so a QApplication must exist before any test calls this.
Look currentLook() {
    return {QApplication::style()->name(), QApplication::palette(), qApp->styleSheet()};
}

class SkinEngine : public ::testing::Test {
  protected:
    // Records the look before each test, so TearDown can undo whatever skins the test attached.
    void SetUp() override {
        ASSERT_NE(engineEntry(), nullptr);
        m_before = currentLook();
    }
    // Clears the sheet, then recreates the old style by name, then restores the palette. The
    // palette comes last so that setting the style cannot leave the style's own palette in effect.
    void TearDown() override {
        qApp->setStyleSheet(QString());
        QApplication::setStyle(QStyleFactory::create(m_before.style));
        QApplication::setPalette(m_before.palette);
    }

  private:
    Look m_before;
};

// Skins are attached one over another without restoring in between. Each must give a non-empty
// sheet and a palette unlike the unskinned one, with no sheet or palette repeated by an earlier
// skin.
TEST_F(SkinEngine, EverySkinChangesTheLookAndNoTwoLookAlike) {
    const Look unskinned = currentLook();
    const QFont font = QApplication::font();
    std::vector<Look> looks;
    for (int number = 1; number <= kSkinCount; ++number) {
        SCOPED_TRACE(number);
        ASSERT_EQ(attach(copyOf(number)), 1);
        const Look look = currentLook();
        EXPECT_FALSE(look.sheet.isEmpty());
        EXPECT_FALSE(look.palette == unskinned.palette);
        for (const Look& earlier : looks) {
            EXPECT_NE(look.sheet, earlier.sheet);
            EXPECT_FALSE(look.palette == earlier.palette);
        }
        EXPECT_EQ(QApplication::font(), font) << "a skin must not change fonts";
        looks.push_back(look);
    }
}

// Going 9, then 2, then 9 must give back exactly the first look of skin 9. A skin's result must
// therefore not depend on what was attached before it.
TEST_F(SkinEngine, AttachingAgainReplacesThePreviousSkin) {
    ASSERT_EQ(attach(copyOf(9)), 1);
    const Look house = currentLook();
    ASSERT_EQ(attach(copyOf(2)), 1);
    ASSERT_EQ(attach(copyOf(9)), 1);
    EXPECT_TRUE(currentLook() == house);
}

// A skin file with a theme text of our choosing and a correct header and checksum, to reach the
// engine's theme checks.
std::vector<unsigned char> fileWithTheme(const std::string& text, std::size_t size = 8321) {
    // Layout written here: bytes 0–3 ".SHE", 4–5 version 1, 6–7 the value 24 (where the text
    // starts), 8–11 total size, 12–15 text length. Bytes 20–23 stay zero. The CRC is computed
    // last, over the whole file with its own field still zero. The default 8321 equals skin 12's
    // catalogue size. The text must fit in size minus 24 bytes.
    std::vector<unsigned char> file(size, 0);
    std::memcpy(file.data(), ".SHE", 4);
    // Writes little-endian: put(6, 24, 2) sets file[6] to 0x18 and file[7] to 0.
    const auto put = [&](std::size_t at, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            file[at + i] = (v >> (8 * i)) & 0xff;
        }
    };
    put(4, 1, 2);
    put(6, 24, 2);
    put(8, std::uint32_t(size), 4);
    put(12, std::uint32_t(text.size()), 4);
    std::memcpy(file.data() + 24, text.data(), text.size());
    put(16, skinfile::crc32(file), 4);
    return file;
}

// Offset 7 skips the seven characters of "\ncard=#", so "zz0000" replaces exactly the six hex
// digits. The result has a well-formed line whose colour is not hex.
std::string withBadCard(const std::string& text) {
    std::string bad = text;
    const std::size_t at = bad.find("\ncard=#");
    bad.replace(at + 7, 6, "zz0000");
    return bad;
}

TEST_F(SkinEngine, DamagedOrMissingDataIsRefusedAndChangesNothing) {
    skinfile::Theme house;
    ASSERT_EQ(skinfile::readSkinFile(skinFile(9), house), skinfile::Status::Ok);
    const std::string text = skinfile::themeText(house);
    const std::vector<unsigned char> good = copyOf(9);
    // Each call copies the good file and changes one byte, so every case starts from a valid skin.
    const auto damaged = [&](std::size_t at, unsigned char value) {
        std::vector<unsigned char> bytes = good;
        bytes[at] = value;
        return bytes;
    };
    // Proves a hand-made file passes when its theme is valid. The refusals below for hand-made
    // files must therefore come from the theme checks.
    ASSERT_EQ(attach(fileWithTheme(text)), 1) << "the hand-made file must be valid as such";

    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        // Any other value is passed to the engine unchanged, even when it disagrees with the
        // vector's size.
        std::int32_t length;  // -2: the vector's size
        bool nullData = false;
    };
    // Notes on the damaged bytes: flipping bit 0 of byte 8 changes the recorded size by one. 0x7f
    // in byte 15 sets the top byte of the theme length, putting it far past the end. Byte 40 lies
    // inside the theme text, which starts at 24. The last byte is padding.
    const std::int32_t full = std::int32_t(good.size());
    const Case cases[] = {
        {"null and 0", {}, 0, true},
        {"null with a length", {}, full, true},
        {"length 0", good, 0},
        {"negative length", good, -1},
        {"wrong signature", damaged(0, 'X'), -2},
        {"only the signature", good, 4},
        {"header only", good, 24},
        {"truncated by one byte", good, full - 1},
        {"one byte too long",
         [&] {
             auto bytes = good;
             bytes.push_back(0);
             return bytes;
         }(),
         -2},
        {"unknown version", damaged(4, 2), -2},
        {"recorded size changed", damaged(8, good[8] ^ 1), -2},
        {"theme size past the end", damaged(15, 0x7f), -2},
        {"checksum changed", damaged(16, good[16] ^ 0x80), -2},
        {"flags set", damaged(20, 1), -2},
        {"theme byte corrupted", damaged(40, good[40] ^ 0x20), -2},
        {"padding byte corrupted", damaged(good.size() - 1, 1), -2},
        {"bad colour, correct checksum", fileWithTheme(withBadCard(text)), -2},
        {"unknown key, correct checksum", fileWithTheme(text + "gloss=#ffffff\n"), -2},
        {"theme missing, correct checksum", fileWithTheme(""), -2},
        {"theme not UTF-8, correct checksum", fileWithTheme(text + "\xff\n"), -2},
    };
    // Runs the cases twice, first unskinned and then over skin 5. A refused file must leave the
    // skin in use in place, not reset the application.
    for (const bool skinnedFirst : {false, true}) {
        if (skinnedFirst) {
            ASSERT_EQ(attach(copyOf(5)), 1);
        }
        const Look before = currentLook();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (skinnedFirst ? " (over skin 5)" : ""));
            // Resolves the -2 sentinel: "one byte too long" passes its real size, which is the
            // good size plus one.
            const std::int32_t length = c.length == -2 ? std::int32_t(c.bytes.size()) : c.length;
            const unsigned char* data = c.nullData ? nullptr : c.bytes.data();
            // Calls the entry point directly rather than through attach, so a null pointer and
            // lengths that disagree with the buffer reach the engine.
            EXPECT_EQ(engineEntry()(data, length, "", 0, 0, 0), 0);
            EXPECT_TRUE(currentLook() == before);
        }
    }
}

// The buffer is on the heap so it can be overwritten with skin 2's bytes, then with 0xa5, and then
// freed. Anything the engine kept pointing into it would then read changed or freed memory.
TEST_F(SkinEngine, KeepsNoHoldOnTheCallersBuffer) {
    auto buffer = std::make_unique<std::vector<unsigned char>>(copyOf(9));
    ASSERT_EQ(attach(*buffer), 1);
    const Look applied = currentLook();
    const std::vector<unsigned char> other = copyOf(2);
    // min keeps the copy inside the buffer if skin 2's file is larger than skin 9's.
    std::copy_n(other.begin(), std::min(other.size(), buffer->size()), buffer->begin());
    std::fill(buffer->begin(), buffer->end(), 0xa5);
    buffer.reset();

    // Widgets made and drawn after the buffer is gone still get the skin as it was applied.
    QWidget window;
    auto* group = new QGroupBox(QStringLiteral("组"), &window);
    new QPushButton(QStringLiteral("按钮"), group);
    new QLineEdit(group);
    window.resize(200, 120);
    window.show();
    // grab renders the window off screen, so the freshly made widgets are drawn with the skin.
    EXPECT_FALSE(window.grab().isNull());
    QApplication::processEvents();
    EXPECT_TRUE(currentLook() == applied);
}

// Three controls carry their own colours: red through a style sheet, blue through a palette and
// magenta through a sheet on an edit box. Each of the four skins must leave all three colours in
// place and leave the label's font unchanged.
TEST_F(SkinEngine, ControlsWithColoursOfTheirOwnKeepThemAndFontsStay) {
    QWidget window;
    auto* group = new QGroupBox(QStringLiteral("组"), &window);
    auto* sheetLabel = new QLabel(QStringLiteral("红"), group);
    sheetLabel->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0);"));
    auto* paletteLabel = new QLabel(QStringLiteral("蓝"), group);
    QPalette blue = paletteLabel->palette();
    blue.setColor(QPalette::WindowText, QColor(0, 0, 255));
    paletteLabel->setPalette(blue);
    auto* edit = new QLineEdit(group);
    edit->setStyleSheet(QStringLiteral("color: rgb(255, 0, 255);"));
    const QFont labelFont = sheetLabel->font();

    for (int number : {9, 2, 6, 12}) {
        SCOPED_TRACE(number);
        ASSERT_EQ(attach(copyOf(number)), 1);
        // Polishing applies the style sheets now, so the colours read below are those in effect
        // under the new skin.
        window.ensurePolished();
        for (QWidget* w : window.findChildren<QWidget*>()) {
            w->ensurePolished();
        }
        EXPECT_EQ(sheetLabel->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        EXPECT_EQ(paletteLabel->palette().color(QPalette::WindowText), QColor(0, 0, 255));
        EXPECT_EQ(edit->palette().color(QPalette::Text), QColor(255, 0, 255));
        EXPECT_EQ(sheetLabel->font(), labelFont);
    }
}

}  // namespace
