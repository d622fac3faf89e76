// The folder batch, driven through the real window's start button with the folder option set:
// walk order and numbering, the naming rules, refused settings, the status line, and the guards
// for outputs inside the searched tree, a closing window and a second press of the button.
#include "find_control.h"
#include "directory_edit.h"
#include "folder_batch.h"
#include "printers.h"
#include "program_state.h"
#include "shown_window_fixture.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QStatusBar>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>


namespace {

using Icon = DesktopServices::Icon;

const QString kDone = QStringLiteral("Zelvo提示转换完毕");
const QString kMissingSettings = QStringLiteral("请设置好转换所需的所有信息");
const QString kMissingFormats = QStringLiteral("请设置好欲转换的文件格式");

enum NamingRule { NoRule = -1, SourceName = 0, ByOrder = 1 };
enum Formats { Bmp = 1, Jpg = 2, Gif = 4, Tiff = 8, Png = 16 };

// A small picture whose width tells later which source an output was made from.
void makeImage(const QString& path, int width) {
    QDir().mkpath(QFileInfo(path).path());
    const QString suffix = QFileInfo(path).suffix().toLower();
    const char* format = suffix == u"bmp" ? "BMP" : suffix == u"jpg" ? "JPEG" : "PNG";
    QImage image(width, 3, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 40));
    ASSERT_TRUE(image.save(path, format)) << path.toStdString();
}

// Output file name -> width of the picture in it.
std::map<QString, int> outputs(const QString& folder) {
    std::map<QString, int> found;
    for (const QString& name : QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
        found[name] = QImage(folder + u'/' + name).width();
    }
    return found;
}

// Runs `step` each time the batch lets the window handle its events, which it does once per
// folder it enters; `step` gets the count of folders entered so far.
class FolderProbe {
public:
    explicit FolderProbe(std::function<void(int)> step = {}) : m_step(std::move(step)) { post(); }
    int folders = 0;

private:
    void post() {
        QMetaObject::invokeMethod(&m_context, [this] { run(); }, Qt::QueuedConnection);
    }
    void run() {
        if (!folderBatchRunning()) {
            if (folders == 0) {
                post();
            }
            return;
        }
        ++folders;
        if (m_step) {
            m_step(folders);
        }
        post();
    }
    QObject m_context;
    std::function<void(int)> m_step;
};

class FolderBatchTest : public ShownWindowTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ShownWindowTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The folder option is out of reach in the window; tests select it directly.
        findControl<QRadioButton>(window(), "单选框7")->setChecked(true);
        ASSERT_FALSE(findControl<QRadioButton>(window(), "单选框6")->isChecked());
        m_src = m_dir.filePath(QStringLiteral("src"));
        m_dst = m_dir.filePath(QStringLiteral("dst"));
        QDir().mkpath(m_src);
        QDir().mkpath(m_dst);
    }


    void settings(const QString& source, const QString& destination, int rule, int formats,
                  bool subfolders) {
        findControl<DirectoryEdit>(window(), "目录编辑框2")->setPath(source);
        findControl<DirectoryEdit>(window(), "目录编辑框1")->setPath(destination);
        findControl<QComboBox>(window(), "组合框1")->setCurrentIndex(rule);
        const char* boxes[] = {"选择框2", "选择框3", "选择框4", "选择框5", "选择框6"};
        for (int row = 0; row < 5; ++row) {
            findControl<QCheckBox>(window(), boxes[row])->setChecked(formats & (1 << row));
        }
        findControl<QCheckBox>(window(), "选择框1")->setChecked(subfolders);
    }

    void start() { click("按钮1"); }

    void expectFinished() {
        EXPECT_FALSE(folderBatchRunning());
        EXPECT_EQ(program::sequenceCounter, 0);
        EXPECT_EQ(status(), kDone);
    }

    QTemporaryDir m_dir;
    QString m_src;
    QString m_dst;
};

// All BMP files of the tree, then all JPEG files; a folder's own files before its subfolders,
// each subfolder walked to the end before the next; masks match whatever the case.
TEST_F(FolderBatchTest, NumbersRunAcrossFormatsInWalkOrderAndRestartEachBatch) {
    makeImage(m_src + QStringLiteral("/Z.BMP"), 1);
    makeImage(m_src + QStringLiteral("/sub/a.bmp"), 2);
    makeImage(m_src + QStringLiteral("/sub/deeper/m.bmp"), 3);
    makeImage(m_src + QStringLiteral("/sub2/c.bmp"), 4);
    makeImage(m_src + QStringLiteral("/y.jpg"), 5);
    makeImage(m_src + QStringLiteral("/sub2/x.JPG"), 6);
    makeImage(m_src + QStringLiteral("/skip.png"), 9);
    click("单选框5");
    settings(m_src, m_dst, ByOrder, Bmp | Jpg, true);

    start();
    using Out = std::map<QString, int>;
    EXPECT_EQ(outputs(m_dst), (Out{{"1.png", 1}, {"2.png", 2}, {"3.png", 3}, {"4.png", 4},
                                   {"5.png", 5}, {"6.png", 6}}));
    expectFinished();
    EXPECT_TRUE(m_desktop.boxes.empty());

    // The next batch starts again at 1 and overwrites the numbered files of the first.
    settings(m_src, m_dst, ByOrder, Jpg, true);
    start();
    EXPECT_EQ(outputs(m_dst), (Out{{"1.png", 5}, {"2.png", 6}, {"3.png", 3}, {"4.png", 4},
                                   {"5.png", 5}, {"6.png", 6}}));
    expectFinished();
}

// Named after the source up to its last dot, same names collide in the one flat destination:
// the one converted last remains. Names that differ before their last dot stay apart.
TEST_F(FolderBatchTest, SourceNamesOverwriteInWalkOrder) {
    makeImage(m_src + QStringLiteral("/a.bmp"), 1);
    makeImage(m_src + QStringLiteral("/a.jpg"), 2);
    makeImage(m_src + QStringLiteral("/x.bmp"), 3);
    makeImage(m_src + QStringLiteral("/sub/x.bmp"), 4);
    makeImage(m_src + QStringLiteral("/Up.BMP"), 5);
    makeImage(m_src + QStringLiteral("/IMG.2024.01.jpg"), 6);
    makeImage(m_src + QStringLiteral("/IMG.2024.02.jpg"), 7);
    makeImage(m_src + QStringLiteral("/.hid.bmp"), 8);
    click("单选框5");
    settings(m_src, m_dst, SourceName, Bmp | Jpg, true);

    start();
    using Out = std::map<QString, int>;
    EXPECT_EQ(outputs(m_dst), (Out{{".hid.png", 8}, {"IMG.2024.01.png", 6}, {"IMG.2024.02.png", 7},
                                   {"Up.png", 5}, {"a.png", 2}, {"x.png", 4}}));
    expectFinished();
}

// A name that is not valid text (made on another system) is converted under its own bytes.
TEST_F(FolderBatchTest, NamesThatAreNotTextAreConverted) {
    const std::filesystem::path src = m_src.toStdString();
    makeImage(m_src + QStringLiteral("/plain.bmp"), 3);
    std::filesystem::rename(src / "plain.bmp", src / "caf\xe9.bmp");
    click("单选框5");
    for (const auto& [rule, expected] :
         {std::pair{SourceName, "caf\xe9.png"}, std::pair{ByOrder, "1.png"}}) {
        SCOPED_TRACE(expected);
        settings(m_src, m_dst, rule, Bmp, false);
        start();
        EXPECT_TRUE(std::filesystem::is_regular_file(m_dst.toStdString() + "/" + expected));
        expectFinished();
    }
}

TEST_F(FolderBatchTest, WithoutTheSubfolderTickOnlyTheFolderItself) {
    makeImage(m_src + QStringLiteral("/a.bmp"), 1);
    makeImage(m_src + QStringLiteral("/sub/b.bmp"), 2);
    QDir().mkpath(m_src + QStringLiteral("/folder.bmp"));  // a folder, not a file
    click("单选框5");
    settings(m_src, m_dst, ByOrder, Bmp, false);

    start();
    EXPECT_EQ(outputs(m_dst), (std::map<QString, int>{{"1.png", 1}}));
    expectFinished();
}

// Before any format button is clicked the outputs already carry the extension of the target
// format, PNG after start.
TEST_F(FolderBatchTest, FirstBatchNamesOutputsWithTheExtension) {
    makeImage(m_src + QStringLiteral("/a.bmp"), 1);
    for (const auto& [rule, expected] : {std::pair{SourceName, "a.png"}, std::pair{ByOrder, "1.png"}}) {
        SCOPED_TRACE(expected);
        settings(m_src, m_dst, rule, Bmp, false);
        start();
        QFile out(m_dst + u'/' + QLatin1String(expected));
        ASSERT_TRUE(out.open(QIODevice::ReadOnly));
        EXPECT_EQ(out.read(4), QByteArray("\x89PNG", 4));
    }
    EXPECT_EQ(QDir(m_dst).entryList(QDir::Files).size(), 2);
}

// Runs that find nothing to convert, or cannot write, pass silently and still report completion.
TEST_F(FolderBatchTest, QuietRunsStillReportCompletion) {
    makeImage(m_dir.filePath(QStringLiteral("full/a.bmp")), 1);
    QDir().mkpath(m_dir.filePath(QStringLiteral("empty/sub")));
    struct Row {
        const char* label;
        QString source;
        QString destination;
    };
    const Row rows[] = {
        {"empty source folder", m_dir.filePath(QStringLiteral("empty")), m_dst},
        {"missing source folder", m_dir.filePath(QStringLiteral("none")), m_dst},
        {"missing destination folder", m_dir.filePath(QStringLiteral("full")),
         m_dir.filePath(QStringLiteral("nowhere"))},
    };
    click("单选框2");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        window().controls().statusPane->clear();
        settings(row.source, row.destination, ByOrder, Bmp | Jpg | Png, true);
        start();
        EXPECT_TRUE(m_desktop.boxes.empty());
        EXPECT_TRUE(outputs(m_dst).empty());
        EXPECT_FALSE(QFileInfo::exists(row.destination + QStringLiteral("/1.jpg")));
        expectFinished();
    }
}

// The checks run in order and the first failing one is the only message; completion is shown
// and the counter reset even for a refused run.
TEST_F(FolderBatchTest, MissingSettingsAreRefused) {
    makeImage(m_src + QStringLiteral("/a.bmp"), 1);
    struct Row {
        const char* label;
        QString source, destination;
        int rule, formats;
        QString message;
    };
    const Row rows[] = {
        {"no source", QString(), m_dst, ByOrder, Bmp, kMissingSettings},
        {"no destination", m_src, QString(), ByOrder, Bmp, kMissingSettings},
        {"no naming rule", m_src, m_dst, NoRule, Bmp, kMissingSettings},
        {"nothing set", QString(), QString(), NoRule, 0, kMissingSettings},
        {"no format", m_src, m_dst, SourceName, 0, kMissingFormats},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        m_desktop.boxes.clear();
        program::sequenceCounter = 9;
        settings(row.source, row.destination, row.rule, row.formats, true);
        start();
        ASSERT_EQ(m_desktop.boxes.size(), 1u);
        EXPECT_EQ(m_desktop.boxes[0].text, row.message);
        EXPECT_TRUE(m_desktop.boxes[0].title.isNull());
        EXPECT_EQ(m_desktop.boxes[0].icon, Icon::None);
        EXPECT_TRUE(outputs(m_dst).empty());
        expectFinished();
    }
}

// The status line names each file as folder + name; a source typed with or without its trailing
// separator reads the same.
TEST_F(FolderBatchTest, StatusNamesEachFileThenCompletion) {
    makeImage(m_src + QStringLiteral("/z.bmp"), 1);
    makeImage(m_src + QStringLiteral("/sub/a.bmp"), 2);
    click("单选框5");
    for (const QString& source : {m_src, m_src + u'/'}) {
        SCOPED_TRACE(source.toStdString());
        QStringList seen;
        FolderProbe probe([&](int) { seen << status(); });
        settings(source, m_dst, ByOrder, Bmp, true);
        start();
        ASSERT_EQ(seen.size(), 2);
        // Entering sub/, the line still shows the last file of the folder above.
        EXPECT_EQ(seen[1], QStringLiteral("正在转换") + m_src + QStringLiteral("/z.bmp"));
        expectFinished();
    }
}

// The batch takes input only once per folder, yet each file's text is painted as it starts: a
// folder of many files would otherwise show the previous text all the while.
TEST_F(FolderBatchTest, EachFilesStatusIsPaintedAsItStarts) {
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) {
        makeImage(m_src + u'/' + QLatin1String(name), 1);
    }
    QLabel* pane = nullptr;
    for (auto* label : findControl<QStatusBar>(window(), "状态条1")->findChildren<QLabel*>()) {
        if (label->property("statusPane").toInt() == 0) {
            pane = label;
        }
    }
    ASSERT_NE(pane, nullptr);
    struct PaintLog : QObject {
        QLabel* pane;
        QStringList painted;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint && painted.value(painted.size() - 1) != pane->text()) {
                painted << pane->text();
            }
            return false;
        }
    } log;
    log.pane = pane;
    pane->installEventFilter(&log);
    click("单选框5");
    settings(m_src, m_dst, ByOrder, Bmp, false);
    start();
    const QString converting = QStringLiteral("正在转换") + m_src + u'/';
    EXPECT_TRUE(log.painted.contains(converting + QStringLiteral("a.bmp")));
    EXPECT_TRUE(log.painted.contains(converting + QStringLiteral("b.bmp")));
    EXPECT_TRUE(log.painted.contains(converting + QStringLiteral("c.bmp")));
    expectFinished();
}

// Outputs written into the searched tree are never taken as sources again, so the batch ends
// and each source is converted once.
TEST_F(FolderBatchTest, OwnOutputsAreNotConvertedAgain) {
    struct Row {
        const char* label;
        QString destination;
        int rule;
        std::map<QString, int> expected;  // files of the destination afterwards
    };
    const Row rows[] = {
        {"destination below the source", m_src + QStringLiteral("/out"), ByOrder,
         {{"1.png", 1}, {"2.png", 2}}},
        {"destination is the source", m_src, ByOrder,
         {{"1.png", 1}, {"2.png", 2}, {"a.bmp", 1}, {"b.png", 2}}},
        {"same names in the source", m_src, SourceName, {{"a.bmp", 1}, {"a.png", 1}, {"b.png", 2}}},
    };
    click("单选框5");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        QDir(m_src).removeRecursively();
        makeImage(m_src + QStringLiteral("/a.bmp"), 1);
        makeImage(m_src + QStringLiteral("/b.png"), 2);
        QDir().mkpath(row.destination);
        int folders = 0;
        FolderProbe probe([&](int count) { folders = count; });
        settings(m_src, row.destination, row.rule, Bmp | Png, true);
        start();
        EXPECT_EQ(outputs(row.destination), row.expected);
        EXPECT_LE(folders, 4);
        expectFinished();
    }
}

// An output never replaces a file the batch matches as a source, wherever the destination lies:
// that one conversion fails and the batch goes on. Earlier outputs of the batch, and files of a
// destination outside the searched tree, may be replaced.
TEST_F(FolderBatchTest, SourcesAreNeverReplaced) {
    using Files = std::map<QString, int>;  // path below the test folder -> picture width
    struct Row {
        const char* label;
        Files before;
        const char* destination;
        int rule, formats;
        bool subfolders;
        Files after;
    };
    const Row rows[] = {
        {"a.bmp would replace the source a.png", {{"src/a.bmp", 1}, {"src/a.png", 2}, {"src/c.bmp", 3}},
         "src", SourceName, Bmp | Png, false,
         {{"src/a.bmp", 1}, {"src/a.png", 2}, {"src/c.bmp", 3}, {"src/c.png", 3}}},
        {"10.png would replace the source 2.png", {{"src/1.png", 1}, {"src/10.png", 10}, {"src/2.png", 2}},
         "src", ByOrder, Png, false,
         {{"src/1.png", 1}, {"src/10.png", 10}, {"src/2.png", 2}, {"src/3.png", 2}}},
        {"a source in a subfolder that is the destination", {{"src/a.bmp", 1}, {"src/out/a.png", 5}},
         "src/out", SourceName, Bmp | Png, true, {{"src/a.bmp", 1}, {"src/out/a.png", 5}}},
        {"an earlier output in the source folder", {{"src/a.bmp", 1}, {"src/a.jpg", 2}},
         "src", SourceName, Bmp | Jpg, false, {{"src/a.bmp", 1}, {"src/a.jpg", 2}, {"src/a.png", 2}}},
        {"a file of a separate destination", {{"src/a.bmp", 1}, {"dst/a.png", 9}},
         "dst", SourceName, Bmp | Png, true, {{"src/a.bmp", 1}, {"dst/a.png", 1}}},
        {"a subfolder not searched", {{"src/a.bmp", 1}, {"src/out/a.png", 9}},
         "src/out", SourceName, Bmp | Png, false, {{"src/a.bmp", 1}, {"src/out/a.png", 1}}},
    };
    const auto tree = [this] {
        Files found;
        QDirIterator it(m_dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            found[QDir(m_dir.path()).relativeFilePath(path)] = QImage(path).width();
        }
        return found;
    };
    click("单选框5");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        QDir(m_src).removeRecursively();
        QDir(m_dst).removeRecursively();
        for (const auto& [path, width] : row.before) {
            makeImage(m_dir.filePath(path), width);
        }
        settings(m_src, m_dir.filePath(QString::fromUtf8(row.destination)), row.rule, row.formats,
                 row.subfolders);
        start();
        EXPECT_EQ(tree(), row.after);
        expectFinished();
    }
}

// A link in the destination that leads to a source is written through to its target, so it is
// refused as the source itself would be.
TEST_F(FolderBatchTest, ALinkToASourceIsNotWrittenThrough) {
#ifdef _WIN32
    GTEST_SKIP() << "QFile::link makes a shortcut file on Windows, not a link the file system follows";
#endif
    makeImage(m_src + QStringLiteral("/a.bmp"), 1);
    makeImage(m_src + QStringLiteral("/b.png"), 2);
    ASSERT_TRUE(QFile::link(m_src + QStringLiteral("/b.png"), m_dst + QStringLiteral("/a.png")));
    click("单选框5");
    settings(m_src, m_dst, SourceName, Bmp | Png, false);
    start();
    EXPECT_EQ(QImage(m_src + QStringLiteral("/b.png")).width(), 2);
    EXPECT_EQ(outputs(m_dst), (std::map<QString, int>{{"a.png", 2}, {"b.png", 2}}));
    expectFinished();
}

// Changes made while the batch walks count from the next file on: naming rule, extension,
// target format and destination are read afresh for each file.
TEST_F(FolderBatchTest, SettingsChangedDuringTheBatchApplyToTheNextFile) {
    makeImage(m_src + QStringLiteral("/a.bmp"), 1);
    makeImage(m_src + QStringLiteral("/sub/b.bmp"), 2);
    const QString other = m_dir.filePath(QStringLiteral("other"));
    QDir().mkpath(other);
    click("单选框5");
    settings(m_src, m_dst, ByOrder, Bmp, true);
    FolderProbe probe([&](int folder) {
        if (folder == 2) {
            click("单选框2");
            findControl<QComboBox>(window(), "组合框1")->setCurrentIndex(SourceName);
            findControl<DirectoryEdit>(window(), "目录编辑框1")->setPath(other);
        }
    });
    start();
    EXPECT_EQ(outputs(m_dst), (std::map<QString, int>{{"1.png", 1}}));
    EXPECT_EQ(outputs(other), (std::map<QString, int>{{"b.jpg", 2}}));
    QFile jpeg(other + QStringLiteral("/b.jpg"));
    ASSERT_TRUE(jpeg.open(QIODevice::ReadOnly));
    EXPECT_EQ(jpeg.read(3), QByteArray("\xFF\xD8\xFF", 3));
    expectFinished();
}

// Every folder of a deep chain is entered once and its file converted. Walking it costs work in
// proportion to its depth; a walk that resolved each folder's whole path again ran for minutes.
TEST_F(FolderBatchTest, DeepTreeIsWalkedToItsBottom) {
#ifdef _WIN32
    // Its bottom far past 260 characters, where the runtime's folder functions stop. Not as deep
    // as elsewhere: under Wine every open costs a look-up of each folder on the path, so 1500
    // levels take more than half an hour.
    constexpr int kDepth = 300;
#else
    constexpr int kDepth = 1500;
#endif
    QString folder = m_src;
    for (int level = 0; level < kDepth; ++level) {
        folder += QStringLiteral("/d");
    }
    ASSERT_TRUE(QDir().mkpath(folder));
    makeImage(folder + QStringLiteral("/a.bmp"), 7);
    click("单选框5");
    settings(m_src, m_dst, ByOrder, Bmp, true);
    FolderProbe probe;
    start();
    EXPECT_EQ(probe.folders, kDepth + 1);
    EXPECT_EQ(outputs(m_dst), (std::map<QString, int>{{"1.png", 7}}));
    expectFinished();
}

// A link from inside the tree back to its top must not send the walk round in circles.
TEST_F(FolderBatchTest, LinkBackToAnAncestorIsNotWalkedAgain) {
    makeImage(m_src + QStringLiteral("/a.bmp"), 1);
    ASSERT_TRUE(QFile::link(m_src, m_src + QStringLiteral("/loop")));
    click("单选框5");
    settings(m_src, m_dst, ByOrder, Bmp, true);
    start();
    EXPECT_EQ(outputs(m_dst), (std::map<QString, int>{{"1.png", 1}}));
    expectFinished();
}

// Closing the window while the batch walks stops it: nothing is converted after the close, which
// has already stopped imaging.
TEST_F(FolderBatchTest, ClosingTheWindowStopsTheBatch) {
    makeImage(m_src + QStringLiteral("/a.bmp"), 1);
    makeImage(m_src + QStringLiteral("/sub1/b.bmp"), 2);
    makeImage(m_src + QStringLiteral("/sub2/c.bmp"), 3);
    click("单选框5");
    settings(m_src, m_dst, ByOrder, Bmp, true);
    FolderProbe probe([&](int folder) {
        if (folder == 2) {
            m_window->close();
        }
    });
    start();
    EXPECT_EQ(probe.folders, 2);
    EXPECT_EQ(outputs(m_dst), (std::map<QString, int>{{"1.png", 1}}));
    EXPECT_FALSE(folderBatchRunning());
    EXPECT_EQ(program::sequenceCounter, 0);
}

// A press of the start button while the batch walks is ignored: a nested batch would reset the
// counter under the running one and renumber its files.
TEST_F(FolderBatchTest, SecondStartPressDuringTheBatchIsIgnored) {
    makeImage(m_src + QStringLiteral("/a.bmp"), 1);
    makeImage(m_src + QStringLiteral("/sub/b.bmp"), 2);
    click("单选框5");
    settings(m_src, m_dst, ByOrder, Bmp, true);
    bool runningInside = false;
    FolderProbe probe([&](int folder) {
        runningInside = folderBatchRunning();
        if (folder == 2) {
            start();
        }
    });
    start();
    EXPECT_TRUE(runningInside);
    EXPECT_EQ(probe.folders, 2);
    EXPECT_EQ(outputs(m_dst), (std::map<QString, int>{{"1.png", 1}, {"2.png", 2}}));
    EXPECT_TRUE(m_desktop.boxes.empty());
    expectFinished();
}

}  // namespace
