// The window's created and closing events, and the life of the program around the event loop.
#include "recorded_window_fixture.h"

#include "find_control.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QRadioButton>
#include <QTimer>

namespace {

// Program state is reset both when the fixture is built and when it is torn down, so no test
// starts from, or leaves behind, what another test set up.
class LifecycleTest : public ::testing::Test {
protected:
    LifecycleTest() { resetProgramState(); }
    ~LifecycleTest() override { resetProgramState(); }

    // Each call written down together with what the program state was at that moment, so the
    // order of the created event's steps shows.
    WindowCommands recordingCommands() {
        // Starts from the log's own commands and replaces three of them, so each of those calls is
        // written down with the chosen format and the folder panel's top at that moment.
        WindowCommands commands = log.commands();
        auto state = [this] {
            // Before a window exists, or when the panel cannot be found, -1 is written in place of
            // the missing value.
            QWidget* panel = window ? findControl(*window, "分组框3") : nullptr;
            return QStringLiteral(" (format %1, panel top %2)")
                .arg(window ? window->targetFormat() : -1)
                .arg(panel ? panel->y() : -1);
        };
        commands.startImaging = [this, state] { log.calls << QStringLiteral("startImaging") + state(); };
        commands.applySkin = [this, state](std::int32_t skin) {
            log.calls << QStringLiteral("applySkin %1").arg(skin) + state();
        };
        commands.openWebLinks = [this, state] { log.calls << QStringLiteral("openWebLinks") + state(); };
        return commands;
    }

    FakeDesktop desktop;
    CommandLog log;
    std::unique_ptr<MainWindow> window;
};

TEST_F(LifecycleTest, CreatedEventRunsItsStepsOnceInOrder) {
    window = std::make_unique<MainWindow>(recordingCommands());
    EXPECT_TRUE(log.calls.isEmpty()) << "nothing runs before the created event";

    window->onCreated();
    window->onCreated();

    // The format still reads 0 and the panel top reads 718 when imaging starts, so imaging starts
    // before anything else is set. Skin and links come only after format 5 is chosen and the panel
    // has moved to 60. Because the second onCreated adds no lines, the steps run only once.
    const QStringList expected = {
        QStringLiteral("startImaging (format 0, panel top 718)"),
        QStringLiteral("applySkin 9 (format 5, panel top 60)"),
        QStringLiteral("openWebLinks (format 5, panel top 60)"),
    };
    EXPECT_EQ(log.calls, expected);
}

TEST_F(LifecycleTest, StartUpStateAfterTheCreatedEvent) {
    window = std::make_unique<MainWindow>(log.commands());
    window->onCreated();

    EXPECT_EQ(window->targetFormat(), 5);
    EXPECT_EQ(program::sequenceCounter, 0);
    EXPECT_EQ(findControl<QLabel>(*window, "透明标签1_扩展名")->text(), QStringLiteral(".png"))
        << "the label agrees with the checked png button";

    QWidget* folderPanel = findControl(*window, "分组框3");
    EXPECT_EQ(folderPanel->geometry(), QRect(80, 60, 385, 154)) << "only its top moves";
    EXPECT_TRUE(folderPanel->isHidden());

    for (int i = 1; i <= 5; ++i) {
        const QByteArray name = "单选框" + QByteArray::number(i);
        SCOPED_TRACE(name.constData());
        EXPECT_EQ(findControl<QRadioButton>(*window, name.constData())->isChecked(), i == 5);
    }
    EXPECT_EQ(window->frameGeometry().size(), QSize(415, 446));
}

// The window is closed once through close() and then hit with a second raw close event; the log is
// cleared first so only what closing does is checked.
TEST_F(LifecycleTest, ClosingStopsABatchThenImagingOnceEvenWhenAskedTwice) {
    window = std::make_unique<MainWindow>(log.commands());
    window->onCreated();
    window->show();
    log.calls.clear();
    int closedSignals = 0;
    QObject::connect(window.get(), &MainWindow::closed, [&] { ++closedSignals; });

    EXPECT_TRUE(window->close());
    QCloseEvent again;
    QApplication::sendEvent(window.get(), &again);

    EXPECT_TRUE(again.isAccepted()) << "closing is never held up";
    EXPECT_FALSE(window->isVisible());
    // Stopping the batch comes before stopping imaging, and each is logged once across both close
    // events.
    EXPECT_EQ(log.calls, (QStringList{QStringLiteral("cancelFolderBatch"), QStringLiteral("stopImaging")}));
    // The closed signal is still emitted for each close event, even though the work behind it ran
    // only once.
    EXPECT_EQ(closedSignals, 2);
}

TEST_F(LifecycleTest, EventLoopEndsWithZeroOnceTheWindowCloses) {
    window = std::make_unique<MainWindow>(log.commands());
    // The close is queued to run only once the event loop is going, so runConverter has to run the
    // created event itself before the window goes away.
    QTimer::singleShot(0, window.get(), [this] { window->close(); });

    EXPECT_EQ(runConverter(*window), 0);

    const QStringList expected = {
        QStringLiteral("startImaging"), QStringLiteral("applySkin 9"), QStringLiteral("openWebLinks"),
        QStringLiteral("cancelFolderBatch"), QStringLiteral("stopImaging"),
    };
    EXPECT_EQ(log.calls, expected);
}

}  // namespace
