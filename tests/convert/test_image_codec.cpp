// The conversion core: the formats it reads and writes, widening texts to paths, and Convert
// file end to end on real files.
#include "format_table.h"
#include "image_codec.h"
#include "zimg/imaging.h"
#include "program_state.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <cstring>
#include <filesystem>

namespace {

// The open-file dialog's second entry and the window's drops know a picture by its name. A
// format the imaging layer reads under a name no pattern lists could be converted only by typing
// its name: every file of the suites that is read must be listed by its name.
TEST(ReadableFormats, EveryFileThatIsReadIsListedByItsName) {
    const std::filesystem::path suites = ZELVO_TESTDATA_DIR;
    ASSERT_TRUE(std::filesystem::is_directory(suites)) << suites;
    // The imaging layer is started before the loads below and stopped after the walk, so each file
    // is read with it running.
    startImaging();
    int unlisted = 0;
    // Every entry of the suites is visited at any depth. Only regular files whose names no pattern
    // lists go on to the load attempt.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(suites)) {
        const QString name = QString::fromStdU16String(entry.path().filename().u16string());
        if (!entry.is_regular_file() || hasReadableName(name)) {
            continue;
        }
        ++unlisted;
        // The image is disposed right after the load whatever the status, since only the status is
        // checked. A successful load of an unlisted name is the failure being looked for.
        zimg::Image* image = nullptr;
        const zimg::Status status = zimg::loadImageFromFile(entry.path(), &image);
        zimg::disposeImage(image);
        EXPECT_NE(status, zimg::Status::Ok) << entry.path() << " is read but not listed";
    }
    stopImaging();
    // The count shows the loop really tried some unlisted files. If every name matched a pattern,
    // the check above would pass without testing anything.
    EXPECT_GT(unlisted, 0) << "the suites hold files under other names";

    // Both spellings of JPEG and TIFF, the read-only ICO, any case; the targets first, in order.
    for (const char* name : {"a.jpeg", "a.JPG", "b.tif", "c.TIFF", "d.ico", "e.Png"})
        EXPECT_TRUE(hasReadableName(QString::fromLatin1(name))) << name;
    // Only a name ending in a dot and a listed suffix is readable. "a.png.txt" ends in .txt, "png"
    // has no dot, and "a.jp" is only part of a suffix.
    for (const char* name : {"a.png.txt", "png", "a.jp", "a"})
        EXPECT_FALSE(hasReadableName(QString::fromLatin1(name))) << name;
    // The order follows the target numbers used by convertFile: 1 is bmp, 2 jpg, 3 gif, 4 tiff, 5
    // png.
    EXPECT_EQ(targetPatterns(), QStringList({QStringLiteral("*.bmp"), QStringLiteral("*.jpg"),
                                             QStringLiteral("*.gif"), QStringLiteral("*.tiff"),
                                             QStringLiteral("*.png")}));
}

TEST(WidenText, KeepsEveryCharacter) {
    // "C:\a.bmp" has eight characters, all ASCII, so it widens to eight native units on either
    // platform. An empty text gives an empty path.
    EXPECT_EQ(widenText(QStringLiteral("C:\\a.bmp")).native().size(), 8u);
    EXPECT_EQ(widenText(QString()).native().size(), 0u);
    const QString chinese = QStringLiteral("/数据/图片 文件夹/转换后.png");
    const std::filesystem::path widened = widenText(chinese);
#ifdef _WIN32
    // On Windows the native form is the wide string; elsewhere it is the UTF-8 bytes.
    EXPECT_EQ(widened.native(), chinese.toStdWString());
#else
    EXPECT_EQ(widened.native(), chinese.toUtf8().toStdString());
#endif
    // Converting the path back must give the same text, so no character is lost either way.
    EXPECT_EQ(QString::fromStdU16String(widened.u16string()), chinese);
    // A text ends at its first NUL; the file system must not see a different cut.
    EXPECT_EQ(widenText(QStringLiteral("a.png") + QChar(u'\0') + QStringLiteral(".bmp")).native(),
              widenText(QStringLiteral("a.png")).native());
}

// Each test gets a fresh temporary folder, program state reset on both sides of the test, and
// imaging running. The source is a 13 by 7 PNG.
class ConvertFile : public ::testing::Test {
protected:
    void SetUp() override {
        resetProgramState();
        ASSERT_TRUE(m_dir.isValid());
        startImaging();
        // A small picture made by Qt, so the source does not come from our own encoders.
        QImage picture(13, 7, QImage::Format_RGB32);
        // Channels stay in range: red reaches 12*19 = 228 and green 6*36 = 216. Blue alternates
        // 200 and 40 in a checkerboard.
        for (int y = 0; y < picture.height(); ++y)
            for (int x = 0; x < picture.width(); ++x)
                picture.setPixelColor(x, y, QColor(x * 19, y * 36, (x + y) % 2 ? 200 : 40));
        m_source = path("source.png");
        ASSERT_TRUE(picture.save(m_source, "PNG"));
    }
    void TearDown() override {
        stopImaging();
        resetProgramState();
    }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    // An empty folder argument means the test folder. Hidden entries are listed too, so a stray
    // output of any name changes the result.
    QStringList entries(const QString& folder = {}) const {
        return QDir(folder.isEmpty() ? m_dir.path() : folder)
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }
    // A file that cannot be opened reads as empty, so a missing output compares as empty rather
    // than failing.
    static QByteArray contents(const QString& file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir m_dir;
    QString m_source;
};

TEST_F(ConvertFile, EachTargetWritesItsFormatWhateverTheName) {
    const struct {
        std::int32_t target;
        QByteArray magic;
        QByteArray otherMagic;
    } cases[] = {
        {1, "BM", {}},
        {2, "\xFF\xD8\xFF", {}},
        {3, "GIF8", {}},
        {4, QByteArray("II*\0", 4), QByteArray("MM\0*", 4)},
        {5, "\x89PNG\r\n\x1A\n", {}},
    };
    for (const auto& c : cases) {
        // Every destination ends in .dat, so the written format can come only from the target
        // number. The magic bytes then show which one was written.
        const QString destination = path(QStringLiteral("out-%1.dat").arg(c.target));
        ASSERT_TRUE(convertFile(m_source, destination, c.target)) << c.target;
        const QByteArray written = contents(destination);
        // TIFF may start with either byte order, "II" or "MM", so either signature is accepted.
        EXPECT_TRUE(written.startsWith(c.magic) ||
                    (!c.otherMagic.isEmpty() && written.startsWith(c.otherMagic)))
            << c.target << ": " << written.left(8).toHex().toStdString();

        // And the program reads back what it wrote, at the same size.
        zimg::Image* image = nullptr;
        ASSERT_EQ(zimg::loadImageFromFile(widenText(destination), &image), zimg::Status::Ok);
        zimg::ImageInfo info;
        zimg::getImageInfo(image, &info);
        zimg::disposeImage(image);
        EXPECT_EQ(info.width, 13u);
        EXPECT_EQ(info.height, 7u);
    }
}

TEST_F(ConvertFile, FailuresWriteNothing) {
    QFile plain(path("plain-file"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    const QByteArray source = contents(m_source);
    const struct {
        const char* what;
        QString from;
        QString to;
        std::int32_t target;
    } cases[] = {
        {"target 0", m_source, path("a.bmp"), 0},
        {"target 6", m_source, path("a.bmp"), 6},
        {"target -1", m_source, path("a.bmp"), -1},
        {"missing source", path("missing.png"), path("a.png"), 5},
        {"source is a folder", m_dir.path(), path("a.png"), 5},
        {"empty source", QString(), path("a.png"), 5},
        {"destination is the source", m_source, m_source, 5},
        {"destination is the source, spelled with ./", m_source,
         m_dir.path() + QStringLiteral("/./source.png"), 1},
        {"missing folder", m_source, path("no-such-folder/a.png"), 5},
        {"folder is a file", m_source, path("plain-file/a.png"), 5},
        {"empty destination", m_source, QString(), 5},
    };
    // The listing is taken once. Each refused case must leave the same entries and the source's
    // bytes unchanged, so no partial output is left behind.
    const QStringList before = entries();
    for (const auto& c : cases) {
        EXPECT_FALSE(convertFile(c.from, c.to, c.target)) << c.what;
        EXPECT_EQ(entries(), before) << c.what;
        EXPECT_EQ(contents(m_source), source) << c.what;
    }
}

TEST_F(ConvertFile, ChineseFolderAndFileNames) {
    const QString folder = path(QStringLiteral("转换 结果"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString source = folder + QStringLiteral("/源图片.png");
    ASSERT_TRUE(QFile::copy(m_source, source));
    const QString destination = folder + QStringLiteral("/目标.bmp");
    EXPECT_TRUE(convertFile(source, destination, 1));
    EXPECT_TRUE(contents(destination).startsWith("BM"));
    EXPECT_EQ(QImage(destination).size(), QSize(13, 7));
}

TEST_F(ConvertFile, NothingConvertsOnceImagingHasStopped) {
    // SetUp's startImaging left a nonzero token. Stopping clears it, and convertFile then refuses
    // and writes nothing.
    EXPECT_NE(program::imagingToken, 0u);
    stopImaging();
    EXPECT_EQ(program::imagingToken, 0u);
    EXPECT_FALSE(convertFile(m_source, path("late.png"), 5));
    EXPECT_FALSE(QFile::exists(path("late.png")));
    // Imaging restarted here is stopped again by TearDown.
    startImaging();
    EXPECT_TRUE(convertFile(m_source, path("again.png"), 5));
}

}  // namespace
