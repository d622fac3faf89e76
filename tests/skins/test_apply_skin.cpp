// Deploying the engine next to the program and the attach call, in process. The engine is
// given a temporary folder; the attach call is recorded, or goes to the real engine.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <sys/stat.h>
#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "apply_skin.h"
#include "skin_catalogue.h"

namespace {

// Gives an empty array when the file cannot be opened, so a missing file and an empty one compare
// equal here; tests that must tell them apart check QFile::exists as well.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Opening WriteOnly truncates whatever was there, and the bytes reach disk when the QFile is
// closed on leaving scope. A failed open returns from this helper through ASSERT_TRUE.
void writeAll(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Copies a span into a QByteArray so the catalogue's skins and the embedded engine image can be
// compared with file contents.
QByteArray bytesOf(std::span<const unsigned char> span) {
    return QByteArray(reinterpret_cast<const char*>(span.data()), qsizetype(span.size()));
}

// One recorded attach call: the pointer and length as received, a copy of the bytes taken during
// the call, whether a password pointer was passed at all and its text, and the three trailing
// integers.
struct AttachCall {
    const unsigned char* data;
    std::int32_t length;
    QByteArray bytes;
    bool passwordGiven;
    std::string password;
    std::int32_t a, b, c;
};

class ApplySkin : public ::testing::Test {
  protected:
    // Every test starts with a fresh, empty temporary folder as the engine's folder.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        engine.folder = m_dir.path();
    }

    // Replaces the engine's attach entry with a recorder that appends each call and reports 1. It
    // must be called before applySkin for the call to be seen. A null data pointer is recorded
    // with an empty copy, so the later checks can read `bytes` in every case.
    void recordCalls() {
        engine.attach = [this](const unsigned char* data, std::int32_t length,
                               const char* password, std::int32_t a, std::int32_t b,
                               std::int32_t c) {
            calls.push_back(
                {data, length,
                 data ? QByteArray(reinterpret_cast<const char*>(data), length) : QByteArray(),
                 password != nullptr, password ? password : "", a, b, c});
            return 1;
        };
    }

    QString enginePath() const { return m_dir.filePath(QStringLiteral("SkinH_EL.dll")); }
    QString hiddenPath() const { return m_dir.filePath(QStringLiteral(".hidden")); }
    // Lists hidden entries too, sorted by name, so a temporary file left beside the engine or the
    // list would show up.
    QStringList folderEntries() const {
        return QDir(m_dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    std::vector<AttachCall> calls;
    QTemporaryDir m_dir;
    SkinEngine engine;  // the temporary folder, and the real entry unless recordCalls() is called
};

// Each number is sent through the recorder. Numbers with no skin (0, 34, -1, INT32_MIN) must give
// a null pointer and length 0, yet still exactly one call with an empty, non-null password and
// zeros.
TEST_F(ApplySkin, HandsTheEngineACopyOfTheChosenSkinOrNothing) {
    struct Case {
        std::int32_t number;
        std::int32_t length;
    };
    // For example, number 9 is expected to arrive as 13192 bytes. Each length must equal the size
    // of skinFile for that number.
    const Case cases[] = {{9, 13192}, {1, 15574}, {33, 20275}, {12, 8321},    {32, 44110},
                          {0, 0},     {34, 0},    {-1, 0},     {INT32_MIN, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        // The engine file is removed each round so that every number also has to deploy it again.
        QFile::remove(enginePath());
        calls.clear();
        recordCalls();
        applySkin(c.number, engine);

        ASSERT_EQ(calls.size(), 1u);
        const AttachCall& call = calls.front();
        EXPECT_EQ(call.length, c.length);
        EXPECT_TRUE(call.passwordGiven);
        EXPECT_EQ(call.password, "");
        EXPECT_EQ(call.a, 0);
        EXPECT_EQ(call.b, 0);
        EXPECT_EQ(call.c, 0);
        if (c.length == 0) {
            EXPECT_EQ(call.data, nullptr);
        } else {
            EXPECT_TRUE(call.bytes.startsWith(".SHE"));
            EXPECT_EQ(call.bytes, bytesOf(skinFile(c.number)));
            // Equal bytes are not enough: the buffer must be a separate copy, not the catalogue's
            // own storage.
            EXPECT_NE(call.data, skinFile(c.number).data())
                << "the catalogue entry itself must never be handed out";
        }
        EXPECT_TRUE(QFile::exists(enginePath())) << "the engine is deployed whatever the number";
    }
}

// The written engine must match both the build's engine file and the embedded image. The hidden
// list must hold exactly one line naming it.
TEST_F(ApplySkin, FirstDeployWritesTheEngineByteForByteAndHidesIt) {
    deploySkinEngine(engine);
    const QByteArray written = readAll(enginePath());
    EXPECT_EQ(written, readAll(QStringLiteral(SKIN_ENGINE_PATH)));
    EXPECT_EQ(written, bytesOf(skinEngineImage()));
    EXPECT_EQ(readAll(hiddenPath()), QByteArray("SkinH_EL.dll\n"));
    EXPECT_EQ(folderEntries(),
              QStringList({QStringLiteral(".hidden"), QStringLiteral("SkinH_EL.dll")}))
        << "no temporary file may be left behind";
}

TEST_F(ApplySkin, AnExistingFileIsLeftExactlyAsItIs) {
    // A fixed old time, so any rewrite or touch by deploySkinEngine would change lastModified.
    const QDateTime old = QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6), Qt::UTC);
    struct Case {
        const char* name;
        QByteArray content;
    };
    const Case cases[] = {
        {"the engine from an earlier start", bytesOf(skinEngineImage())},
        {"a foreign file", QByteArray("not the engine")},
        {"an empty file", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The hidden list is removed first, so its absence afterwards shows that deploy added
        // nothing for a file already present.
        QFile::remove(hiddenPath());
        writeAll(enginePath(), c.content);
        QFile file(enginePath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(old, QFileDevice::FileModificationTime));
        file.close();
        // Owner read and write only, so a chmod done while deploying would show in the comparison
        // below.
        QFile::setPermissions(enginePath(), QFile::ReadOwner | QFile::WriteOwner);
        const auto permissions = QFile::permissions(enginePath());

        deploySkinEngine(engine);

        EXPECT_EQ(readAll(enginePath()), c.content);
        EXPECT_EQ(QFileInfo(enginePath()).lastModified(), old);
        EXPECT_EQ(QFile::permissions(enginePath()), permissions);
        EXPECT_FALSE(QFile::exists(hiddenPath())) << "an existing file is not hidden again";
    }
}

// The engine name is appended once. A last line without a newline is closed before the name is
// added. An exact line already present is not repeated. A longer name that merely starts with the
// engine's name does not count as a listing.
TEST_F(ApplySkin, HidingKeepsOtherEntriesAndListsTheEngineOnce) {
    struct Case {
        const char* name;
        QByteArray before;
        QByteArray after;
    };
    const Case cases[] = {
        {"other names, last line open", "notes.txt", "notes.txt\nSkinH_EL.dll\n"},
        {"other names", "a\nb\n", "a\nb\nSkinH_EL.dll\n"},
        {"already listed (file deleted since)", "a\nSkinH_EL.dll\n", "a\nSkinH_EL.dll\n"},
        {"a similar name only", "SkinH_EL.dll.bak\n", "SkinH_EL.dll.bak\nSkinH_EL.dll\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(enginePath());
        writeAll(hiddenPath(), c.before);
        deploySkinEngine(engine);
        EXPECT_EQ(readAll(hiddenPath()), c.after);
        EXPECT_EQ(readAll(enginePath()), bytesOf(skinEngineImage()));
    }
}

// The list of hidden names is taken only when it is a plain file of list size in the folder: a
// link must not lead the write elsewhere, and a pipe must not hold start-up.
TEST_F(ApplySkin, AHiddenListThatIsNoPlainFileIsLeftAlone) {
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    const QString outside = elsewhere.filePath(QStringLiteral("notes"));
    // 2 << 20 is 2 MiB of 'x', taken as too long for a list of names, so the list must be left
    // unread and unchanged.
    const QByteArray huge(2 << 20, 'x');
    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"a link out of the folder",
         [&] {
             writeAll(outside, "mine\n");
             ASSERT_TRUE(QFile::link(outside, hiddenPath()));
         },
         [&] {
             EXPECT_EQ(readAll(outside), QByteArray("mine\n"));
             EXPECT_TRUE(QFileInfo(hiddenPath()).isSymLink());
         }},
        {"a pipe",
         [&] { ASSERT_EQ(::mkfifo(QFile::encodeName(hiddenPath()).constData(), 0600), 0); },
         [&] { EXPECT_FALSE(QFileInfo(hiddenPath()).isFile()); }},
        {"a file far too long for a list", [&] { writeAll(hiddenPath(), huge); },
         [&] { EXPECT_EQ(readAll(hiddenPath()), huge); }},
    };
    // Both files are removed each round, so the engine is always written fresh while the list
    // takes each odd form.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(enginePath());
        QFile::remove(hiddenPath());
        c.make();
        deploySkinEngine(engine);
        EXPECT_EQ(readAll(enginePath()), bytesOf(skinEngineImage())) << "the engine is still written";
        c.check();
    }
}

// A folder that does not exist: nothing is created there, yet attach still receives skin 9's 13192
// bytes.
TEST_F(ApplySkin, AFolderThatCannotBeWrittenIsNoObstacle) {
    engine.folder = m_dir.filePath(QStringLiteral("no/such/folder"));
    recordCalls();
    applySkin(9, engine);
    EXPECT_FALSE(QFile::exists(m_dir.filePath(QStringLiteral("no/such/folder/SkinH_EL.dll"))));
    ASSERT_EQ(calls.size(), 1u) << "the attach call is still made";
    EXPECT_EQ(calls.front().length, 13192);
}

// With no recording seam the deployed engine itself is loaded from the folder and dresses the
// application, which shows that the embedded image is a working engine.
class ApplySkinWithEngine : public ApplySkin {
  protected:
    // Saves the style name and palette, and TearDown restores them and clears the style sheet, so
    // a skin applied by the real engine does not leak into later tests.
    void SetUp() override {
        ApplySkin::SetUp();
        m_style = QApplication::style()->name();
        m_palette = QApplication::palette();
    }
    void TearDown() override {
        qApp->setStyleSheet(QString());
        QApplication::setStyle(QStyleFactory::create(m_style));
        QApplication::setPalette(m_palette);
        ApplySkin::TearDown();
    }

  private:
    QString m_style;
    QPalette m_palette;
};

// Skin 9 must set a non-empty style sheet. Number 0 must leave it as it is, and skin 2 must
// replace it with a different one.
TEST_F(ApplySkinWithEngine, TheDeployedEngineDressesTheApplication) {
    ASSERT_TRUE(qApp->styleSheet().isEmpty());
    applySkin(9, engine);
    ASSERT_TRUE(QFile::exists(enginePath()));
    const QString house = qApp->styleSheet();
    EXPECT_FALSE(house.isEmpty());

    applySkin(0, engine);
    EXPECT_EQ(qApp->styleSheet(), house) << "no skin chosen leaves the current one";
    applySkin(2, engine);
    EXPECT_NE(qApp->styleSheet(), house);
}

// Each content is placed at the engine's path before applySkin. Because an existing file is left
// as it is, loading it must fail, the style sheet must stay empty and the file must be unchanged.
TEST_F(ApplySkinWithEngine, AFileThatIsNoEngineLeavesTheProgramUnskinned) {
    // Checks that the helper library was found, so the last case differs from the empty one.
    ASSERT_FALSE(readAll(QStringLiteral(LIBRARY_WITHOUT_ENTRY_PATH)).isEmpty());
    struct Case {
        const char* name;
        QByteArray content;
    };
    const Case cases[] = {
        {"text", QByteArray("MZ this is not a library")},
        {"empty", QByteArray()},
        {"a truncated engine", bytesOf(skinEngineImage()).left(4096)},
        {"a library without the entry", readAll(QStringLiteral(LIBRARY_WITHOUT_ENTRY_PATH))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeAll(enginePath(), c.content);
        applySkin(9, engine);
        EXPECT_TRUE(qApp->styleSheet().isEmpty());
        EXPECT_EQ(readAll(enginePath()), c.content);
    }
}

}  // namespace

namespace {

// A pipe of the engine's name is never opened, which would wait for a writer for ever.
TEST_F(ApplySkinWithEngine, AnEngineThatIsNoFileIsNotOpened) {
    // A FIFO at the engine's path: opening it for reading would block until a writer appears.
    ASSERT_EQ(::mkfifo(QFile::encodeName(enginePath()).constData(), 0600), 0);
    applySkin(9, engine);
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
    EXPECT_FALSE(QFileInfo(enginePath()).isFile()) << "it is not replaced either";
}

// A library whose symbols do not all resolve is refused when it is loaded. Bound lazily it would
// load, and its first call would end the process at every start.
TEST_F(ApplySkinWithEngine, ALibraryWithUnresolvedSymbolsIsRefused) {
    // The helper library's attach entry calls a symbol that no library defines. The test passes
    // only if loading refuses it before that call.
    ASSERT_TRUE(QFile::copy(QStringLiteral(LIBRARY_WITH_UNRESOLVED_SYMBOL_PATH), enginePath()));
    applySkin(9, engine);
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
}

}  // namespace
