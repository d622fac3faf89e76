// Files and folders dropped on the real window. The events go to the window's native window at a
// point, as the platform sends them, and Qt hands them on to the control there or to the first of
// its parents that takes drops.
#include "directory_edit.h"
#include "find_control.h"
#include "layouts.h"
#include "shown_window_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDragEnterEvent>
#include <QFile>
#include <QLineEdit>
#include <QMimeData>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QUrl>
#include <QWindow>

namespace {

class DropTest : public ShownWindowTest {
protected:
    void SetUp() override {
        ShownWindowTest::SetUp();
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir(m_dir.path()).mkdir(QStringLiteral("相册")));
        for (const char* name : {"holiday.photo.JPG", "scan.tif", "notes.txt", "icon.ico"}) {
            QFile file(path(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
    }

    QString path(const char* name) const { return m_dir.filePath(QString::fromUtf8(name)); }
    QLineEdit* field(const char* name) { return findControl<QLineEdit>(window(), name); }

    static std::unique_ptr<QMimeData> files(const QStringList& paths) {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const QString& p : paths) {
            urls << QUrl::fromLocalFile(p);
        }
        data->setUrls(urls);
        return data;
    }

    struct Outcome {
        bool entered;
        Qt::DropAction action;
    };
    // Drags data onto the middle of the named control (the window itself for null) and drops it.
    Outcome drop(const QMimeData& data, const char* onto,
                 Qt::DropActions offered = Qt::MoveAction | Qt::CopyAction) {
        QWidget* target = onto ? findControl(window(), onto) : &window();
        EXPECT_NE(target, nullptr) << onto;
        const QPointF at = target->mapTo(&window(), target->rect().center());
        QWindow* native = window().windowHandle();
        QDragEnterEvent enter(at.toPoint(), offered, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(native, &enter);
        // Dropped even when refused: the drop must check for itself.
        QDropEvent dropped(at, offered, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(native, &dropped);
        return {enter.isAccepted(), enter.isAccepted() ? enter.dropAction() : Qt::IgnoreAction};
    }

    void clearFields() {
        for (const char* name : {"编辑框_源文件", "编辑框_目标路径", "编辑框_文件名"}) {
            field(name)->setText(QStringLiteral("kept"));
        }
    }

    QTemporaryDir m_dir;
};

// Anywhere on the window, fields included, a picture file does what its choice in the open-file
// dialog does; the file is copied from, never moved.
TEST_F(DropTest, PictureFileFillsTheSourceAndProposesTheName) {
    const QString picture = QDir::toNativeSeparators(path("holiday.photo.JPG"));
    const auto data = files({picture});
    for (const char* onto : {static_cast<const char*>(nullptr), "编辑框_文件名", "编辑框_源文件",
                             "编辑框_目标路径", "透明标签9", "按钮1", "单选框2"}) {
        SCOPED_TRACE(onto ? onto : "window");
        clearFields();
        const Outcome outcome = drop(*data, onto);
        EXPECT_TRUE(outcome.entered);
        EXPECT_EQ(outcome.action, Qt::CopyAction);
        EXPECT_EQ(field("编辑框_源文件")->text(), picture);
        EXPECT_EQ(field("编辑框_文件名")->text(), QStringLiteral("holiday"));
        EXPECT_EQ(field("编辑框_目标路径")->text(), QStringLiteral("kept"));
    }
    // A second spelling and a read-only format are pictures too; a drag that only links is taken.
    clearFields();
    EXPECT_EQ(drop(*files({path("scan.tif")}), "编辑框_文件名", Qt::LinkAction).action,
              Qt::LinkAction);
    EXPECT_EQ(field("编辑框_文件名")->text(), QStringLiteral("scan"));
    drop(*files({path("icon.ico")}), nullptr);
    EXPECT_EQ(field("编辑框_文件名")->text(), QStringLiteral("icon"));
    EXPECT_TRUE(m_desktop.boxes.empty());
    EXPECT_TRUE(QFile::exists(picture));
}

// What is not one picture file is refused on enter and on drop alike, and changes no field.
TEST_F(DropTest, SingleFileModeRefusesAllButOnePictureFile) {
    auto text = std::make_unique<QMimeData>();
    text->setText(QStringLiteral("file://") + path("holiday.photo.JPG"));
    auto web = std::make_unique<QMimeData>();
    web->setUrls({QUrl(QStringLiteral("http://example.org/a.png"))});
    const struct {
        const char* what;
        std::unique_ptr<QMimeData> data;
        Qt::DropActions offered;
    } cases[] = {
        {"a folder", files({path("相册")}), Qt::CopyAction},
        {"a file of another kind", files({path("notes.txt")}), Qt::CopyAction},
        {"a missing picture", files({path("gone.png")}), Qt::CopyAction},
        {"two pictures", files({path("holiday.photo.JPG"), path("scan.tif")}), Qt::CopyAction},
        {"a web address", std::move(web), Qt::CopyAction},
        {"text", std::move(text), Qt::CopyAction},
        {"a picture that may only be moved", files({path("scan.tif")}), Qt::MoveAction},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* onto : {static_cast<const char*>(nullptr), "编辑框_文件名"}) {
            clearFields();
            EXPECT_FALSE(drop(*c.data, onto, c.offered).entered);
            for (const char* name : {"编辑框_源文件", "编辑框_目标路径", "编辑框_文件名"}) {
                EXPECT_EQ(field(name)->text(), QStringLiteral("kept")) << name;
            }
        }
    }
    EXPECT_TRUE(QFile::exists(path("scan.tif")));
}

// In folder mode a folder fills the source folder, dropped on the window or on that field; a file
// is refused there.
TEST_F(DropTest, FolderModeTakesAFolderAsTheSource) {
    findControl<QRadioButton>(window(), "单选框7")->setChecked(true);
    applyFolderLayout(window());
    auto* source = findControl<DirectoryEdit>(window(), "目录编辑框2");
    const QString folder = QDir::toNativeSeparators(path("相册"));
    for (const char* onto : {static_cast<const char*>(nullptr), "目录编辑框2", "目录编辑框1"}) {
        SCOPED_TRACE(onto ? onto : "window");
        source->setPath(QString());
        EXPECT_TRUE(drop(*files({path("相册")}), onto).entered);
        EXPECT_EQ(source->path(), folder);
    }
    EXPECT_EQ(findControl<DirectoryEdit>(window(), "目录编辑框1")->path(), QString());

    source->setPath(QStringLiteral("kept"));
    EXPECT_FALSE(drop(*files({path("holiday.photo.JPG")}), "目录编辑框2").entered);
    EXPECT_EQ(source->path(), QStringLiteral("kept"));
    EXPECT_EQ(field("编辑框_源文件")->text(), QString());
}

}  // namespace
