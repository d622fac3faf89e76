// The start button in single-file mode, driven through the real window: the three fields, the
// destination path built from them, and the message that reports the outcome.
#include "find_control.h"
#include "image_codec.h"
#include "zimg/imaging.h"
#include "printers.h"
#include "program_state.h"
#include "shown_window_fixture.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <ostream>

namespace {

using Icon = DesktopServices::Icon;

const QString kIncomplete = QStringLiteral("输入的信息不全，请输入所有信息");
const QString kSaved = QStringLiteral("文件已成功保存到");
const QString kSavedTitle = QStringLiteral("Zelvo提示转换成功！");
const QString kFailed = QStringLiteral("Zelvo提示转换失败！");

QByteArray head(const QString& path, int bytes) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.read(bytes) : QByteArray();
}

QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Width and height as the program's own decoders read the file (Qt has no TIFF reader here).
QSize decodedSize(const QString& path) {
    zimg::Image* image = nullptr;
    if (zimg::loadImageFromFile(widenText(path), &image) != zimg::Status::Ok) {
        return {};
    }
    zimg::ImageInfo info;
    zimg::getImageInfo(image, &info);
    zimg::disposeImage(image);
    return QSize(int(info.width), int(info.height));
}

class StartCommandTest : public ShownWindowTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ShownWindowTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        m_source = m_dir.filePath(QStringLiteral("source.png"));
        QImage image(6, 4, QImage::Format_RGB32);
        image.fill(QColor(30, 160, 90));
        ASSERT_TRUE(image.save(m_source, "PNG"));
    }

    QLineEdit* field(const char* name) { return findControl<QLineEdit>(window(), name); }
    QString folder() const { return m_dir.path() + u'/'; }

    void fill(const QString& source, const QString& folderText, const QString& name) {
        field("编辑框_源文件")->setText(source);
        field("编辑框_目标路径")->setText(folderText);
        field("编辑框_文件名")->setText(name);
    }

    void expectOneBox(const QString& text, const QString& title, Icon icon) {
        ASSERT_EQ(m_desktop.boxes.size(), 1u);
        EXPECT_EQ(m_desktop.boxes[0].text, text);
        EXPECT_EQ(m_desktop.boxes[0].title, title);
        EXPECT_EQ(m_desktop.boxes[0].title.isNull(), title.isNull());
        EXPECT_EQ(m_desktop.boxes[0].icon, icon);
    }

    QTemporaryDir m_dir;
    QString m_source;
};

// The fields are checked source, folder, name; the first empty one is the only one reported and
// nothing is written.
TEST_F(StartCommandTest, IncompleteInputShowsOneUntitledInformationBox) {
    struct Row {
        const char* label;
        bool source, folder, name;
    };
    const Row rows[] = {
        {"all empty", false, false, false},
        {"only the name", false, false, true},
        {"source only", true, false, false},
        {"source and name", true, false, true},
        {"name missing", true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        m_desktop.boxes.clear();
        fill(row.source ? m_source : QString(), row.folder ? folder() : QString(),
             row.name ? QStringLiteral("out") : QString());
        click("按钮1");
        expectOneBox(kIncomplete, QString(), Icon::Information);
        EXPECT_TRUE(m_desktop.boxes[0].title.isNull());
        EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("out.png")));
        EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("out")));
        EXPECT_EQ(field("编辑框_文件名")->text(), row.name ? QStringLiteral("out") : QString());
    }
}

// Each target format button gives its extension and a file really encoded in that format.
TEST_F(StartCommandTest, ConvertsToTheChosenFormat) {
    struct Row {
        const char* button;
        const char* extension;
        QByteArray magic;
    };
    const Row rows[] = {
        {"单选框1", ".bmp", QByteArray("BM")},
        {"单选框2", ".jpg", QByteArray("\xFF\xD8\xFF", 3)},
        {"单选框3", ".gif", QByteArray("GIF8")},
        {"单选框4", ".tiff", QByteArray()},  // either byte order; checked below
        {"单选框5", ".png", QByteArray("\x89PNG\r\n\x1A\n", 8)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.button);
        m_desktop.boxes.clear();
        program::sequenceCounter = 7;
        click(row.button);
        fill(m_source, folder(), QStringLiteral("picture"));
        click("按钮1");

        const QString destination = folder() + QStringLiteral("picture") + QLatin1String(row.extension);
        expectOneBox(kSaved + destination, kSavedTitle, Icon::None);
        if (row.magic.isEmpty()) {
            const QByteArray tiff = head(destination, 4);
            EXPECT_TRUE(tiff == QByteArray("II*\0", 4) || tiff == QByteArray("MM\0*", 4));
        } else {
            EXPECT_EQ(head(destination, int(row.magic.size())), row.magic);
        }
        EXPECT_EQ(decodedSize(destination), QSize(6, 4));
        // The single-file branch leaves the fields, the status bar and the counter alone.
        EXPECT_EQ(field("编辑框_源文件")->text(), m_source);
        EXPECT_EQ(field("编辑框_目标路径")->text(), folder());
        EXPECT_EQ(field("编辑框_文件名")->text(), QStringLiteral("picture"));
        EXPECT_EQ(status(), QString());
        EXPECT_EQ(program::sequenceCounter, 7);
    }
}

// Folder, name and extension are joined exactly as they stand: no separator, no dot, no trim.
TEST_F(StartCommandTest, DestinationIsFolderNameAndExtensionJoined) {
    struct Row {
        const char* label;
        const char* formatButton;  // nullptr: no format clicked since start
        QString name;
        QString expectedFile;
        QByteArray magic;
    };
    const QByteArray png("\x89PNG", 4);
    const Row rows[] = {
        // Right after start the target is PNG and the label shows its extension.
        {"no format clicked yet", nullptr, QStringLiteral("first"), QStringLiteral("first.png"), png},
        {"name with a dot", "单选框2", QStringLiteral("a.b"), QStringLiteral("a.b.jpg"),
         QByteArray("\xFF\xD8\xFF", 3)},
        {"name of blanks", "单选框5", QStringLiteral("  "), QStringLiteral("  .png"), png},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        m_desktop.boxes.clear();
        if (row.formatButton) {
            click(row.formatButton);
        } else {
            ASSERT_EQ(findControl<QLabel>(window(), "透明标签1_扩展名")->text(), QStringLiteral(".png"));
            ASSERT_EQ(window().targetFormat(), 5);
        }
        fill(m_source, folder(), row.name);
        click("按钮1");
        const QString destination = folder() + row.expectedFile;
        expectOneBox(kSaved + destination, kSavedTitle, Icon::None);
        EXPECT_EQ(head(destination, int(row.magic.size())), row.magic);
    }
}

// The ending comes from the target format itself; the label only shows it.
TEST_F(StartCommandTest, ExtensionComesFromTheTargetNotTheLabelText) {
    click("单选框3");
    findControl<QLabel>(window(), "透明标签1_扩展名")->setText(QStringLiteral(".txt"));
    fill(m_source, folder(), QStringLiteral("shown"));
    click("按钮1");
    const QString destination = folder() + QStringLiteral("shown.gif");
    expectOneBox(kSaved + destination, kSavedTitle, Icon::None);
    EXPECT_EQ(head(destination, 4), QByteArray("GIF8"));
    EXPECT_FALSE(QFile::exists(folder() + QStringLiteral("shown.txt")));
}

TEST_F(StartCommandTest, FailureShowsTheFailureBox) {
    QFile notAnImage(m_dir.filePath(QStringLiteral("notes.png")));
    ASSERT_TRUE(notAnImage.open(QIODevice::WriteOnly));
    notAnImage.write("just some text, no picture");
    notAnImage.close();

    struct Row {
        const char* label;
        QString source;
        QString folder;
    };
    const Row rows[] = {
        {"source missing", m_dir.filePath(QStringLiteral("gone.png")), folder()},
        {"source not an image", notAnImage.fileName(), folder()},
        {"destination folder missing", m_source, folder() + QStringLiteral("no/such/")},
    };
    click("单选框2");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        m_desktop.boxes.clear();
        fill(row.source, row.folder, QStringLiteral("result"));
        click("按钮1");
        expectOneBox(kFailed, kFailed, Icon::None);
        EXPECT_FALSE(QFile::exists(row.folder + QStringLiteral("result.jpg")));
    }
}

// The name the open picker proposes, in the source's own folder and format, names the source
// itself: the conversion must refuse rather than truncate the file it is reading.
TEST_F(StartCommandTest, ConvertingOntoTheSourceFailsAndKeepsIt) {
    const QByteArray before = contents(m_source);
    click("单选框5");
    fill(m_source, folder(), QStringLiteral("source"));
    click("按钮1");
    expectOneBox(kFailed, kFailed, Icon::None);
    EXPECT_EQ(contents(m_source), before);
}

}  // namespace
