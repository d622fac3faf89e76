// The real program, copied into a temporary folder of its own and started headless: what it does
// with SkinH_EL.dll beside it. The program runs until closed, so each run is ended from here once
// the file has appeared or a few seconds have passed; it must still be running at that point.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace {

constexpr int kWaitSteps = 30;  // of 100 ms: about three seconds
const QString kEngine = QStringLiteral("SkinH_EL.dll");

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class EngineDeployment : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(m_noBrowser.isValid());
        m_program = m_dir.filePath(QStringLiteral("zelvo-converter"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(CONVERTER_PATH), m_program));
    }
    void TearDown() override {
        QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    QString enginePath() const { return m_dir.filePath(kEngine); }
    QString hiddenPath() const { return m_dir.filePath(QStringLiteral(".hidden")); }
    QStringList entries() const {
        return QDir(m_dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    // Starts the program (through `wrapper` when given), waits until the engine file appears or
    // about three seconds have passed, and ends it. Returns whether it was still running then.
    bool runOnce(const QStringList& wrapper = {}) {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        // The program opens two web addresses at start; give it no browser to reach.
        env.insert(QStringLiteral("PATH"), m_noBrowser.path());
        env.remove(QStringLiteral("BROWSER"));
        env.remove(QStringLiteral("DEFAULT_BROWSER"));
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(m_noBrowser.path());
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (wrapper.isEmpty()) {
            program.start(m_program, {});
        } else {
            program.start(wrapper.front(), wrapper.mid(1) + QStringList{m_program});
        }
        if (!program.waitForStarted(10000)) {
            ADD_FAILURE() << "could not start " << m_program.toStdString();
            return false;
        }
        const bool expectFile = !QFile::exists(enginePath());
        for (int step = 0; step < kWaitSteps; ++step) {
            if (program.waitForFinished(100) || (expectFile && QFile::exists(enginePath()))) {
                break;
            }
        }
        // Let a write that has just shown up finish its hiding step.
        program.waitForFinished(300);
        const bool running = program.state() == QProcess::Running;
        if (!running) {
            ADD_FAILURE() << "the program ended by itself: exit code " << program.exitCode()
                          << (program.exitStatus() == QProcess::CrashExit ? " (crashed)" : "");
        }
        program.terminate();
        if (!program.waitForFinished(5000)) {
            program.kill();
            program.waitForFinished(5000);
        }
        return running;
    }

    QTemporaryDir m_dir;
    QTemporaryDir m_noBrowser;
    QString m_program;
};

TEST_F(EngineDeployment, FirstStartWritesTheBuiltEngineAndHidesIt) {
    ASSERT_TRUE(runOnce());
    ASSERT_TRUE(QFile::exists(enginePath()));
    EXPECT_EQ(readAll(enginePath()), readAll(QStringLiteral(SKIN_ENGINE_PATH)));
    EXPECT_EQ(readAll(hiddenPath()), QByteArray("SkinH_EL.dll\n"));
    EXPECT_EQ(entries(),
              QStringList({QStringLiteral(".hidden"), kEngine, QStringLiteral("zelvo-converter")}));
}

TEST_F(EngineDeployment, LaterStartsLeaveTheFileAlone) {
    const QDateTime old = QDateTime(QDate(2002, 3, 4), QTime(5, 6, 7), Qt::UTC);
    ASSERT_TRUE(runOnce());
    const QByteArray first = readAll(enginePath());
    ASSERT_FALSE(first.isEmpty());
    {
        QFile file(enginePath());
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(old, QFileDevice::FileModificationTime));
    }
    ASSERT_TRUE(QFile::remove(hiddenPath()));  // as a user who made it visible again

    ASSERT_TRUE(runOnce());
    const QFileInfo info(enginePath());
    EXPECT_EQ(info.size(), first.size());
    EXPECT_EQ(readAll(enginePath()), first);
    EXPECT_EQ(info.lastModified(), old);
    EXPECT_FALSE(QFile::exists(hiddenPath())) << "an existing file is not hidden again";
}

TEST_F(EngineDeployment, AForeignFileOfThatNameIsNotReplaced) {
    const QByteArray foreign("someone else's SkinH_EL.dll");
    {
        QFile file(enginePath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(foreign);
    }
    EXPECT_TRUE(runOnce()) << "an engine that cannot be loaded leaves the program unskinned";
    EXPECT_EQ(readAll(enginePath()), foreign);
    EXPECT_FALSE(QFile::exists(hiddenPath()));
}

TEST_F(EngineDeployment, AReadOnlyFolderStartsWithoutTheFile) {
    QStringList wrapper;
    if (geteuid() == 0) {
        // root writes anywhere: run the program as an unprivileged user instead.
        wrapper = {QStringLiteral("/usr/bin/setpriv"), QStringLiteral("--reuid=65534"),
                   QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")};
        QProcess probe;
        probe.start(wrapper.front(), wrapper.mid(1) + QStringList{QStringLiteral("/bin/true")});
        if (!probe.waitForFinished(10000) || probe.exitStatus() != QProcess::NormalExit ||
            probe.exitCode() != 0) {
            GTEST_SKIP() << "running as root and cannot drop to an unprivileged user with setpriv";
        }
    }
    const auto readOnly = QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                          QFile::ReadOther | QFile::ExeOther;
    ASSERT_TRUE(QFile::setPermissions(m_dir.path(), readOnly));
    QFile::setPermissions(m_noBrowser.path(), readOnly);

    EXPECT_TRUE(runOnce(wrapper));
    EXPECT_EQ(entries(), QStringList({QStringLiteral("zelvo-converter")}));
}

}  // namespace
