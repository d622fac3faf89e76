// Clicks on the window: the format radio buttons, the buttons, and the two layouts.
#include "recorded_window_fixture.h"

#include "find_control.h"
#include "layouts.h"
#include "web_links.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QRadioButton>
#include <QTest>

namespace {

// Clicks go through QTest as real mouse presses at the control's centre, so handlers run the way a
// user's click reaches them. The tests that click show the window first.
class HandlersTest : public WindowTest {
protected:
    void showWindow() {
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    }
    void click(const char* name) {
        QWidget* control = findControl(*window, name);
        ASSERT_NE(control, nullptr) << name;
        QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
    }
    QRadioButton* radio(const char* name) { return findControl<QRadioButton>(*window, name); }
    QString extensionLabel() { return findControl<QLabel>(*window, "透明标签1_扩展名")->text(); }
};

struct FormatCase {
    const char* radio;
    const char* extension;
    std::int32_t targetFormat;
};

// Each radio maps to the extension the label must show and the target format number, 1 to 5 in the
// design's order.
constexpr FormatCase kFormats[] = {
    {"单选框1", ".bmp", 1}, {"单选框2", ".jpg", 2}, {"单选框3", ".gif", 3},
    {"单选框4", ".tiff", 4}, {"单选框5", ".png", 5},
};

TEST_F(HandlersTest, FormatClickSetsExtensionAndTargetFormatTogether) {
    showWindow();
    window->onCreated();
    // Every row, in an order that leaves and re-enters rows, each clicked twice in a row
    // (the second click lands on the button that is already checked).
    for (const int row : {3, 0, 4, 1, 2, 0}) {
        const FormatCase& format = kFormats[row];
        for (int repeat = 0; repeat < 2; ++repeat) {
            SCOPED_TRACE(std::string(format.radio) + (repeat ? " again" : ""));
            click(format.radio);
            EXPECT_EQ(extensionLabel(), QString::fromLatin1(format.extension));
            EXPECT_EQ(window->targetFormat(), format.targetFormat);
            for (const FormatCase& other : kFormats) {
                // Checks by address that, of the five format buttons, only the one just clicked is
                // checked.
                EXPECT_EQ(radio(other.radio)->isChecked(), &other == &format) << other.radio;
            }
            // Radio buttons with a different parent sit in a different exclusive group, so
            // clicking a format never unchecks 单选框6.
            EXPECT_TRUE(radio("单选框6")->isChecked()) << "the mode option sits in another frame";
        }
    }
}

// Format 4 (.tiff) is set first. Then 0, 6 and -1, each outside 1..5, must leave both the label
// and the target format as they were.
TEST_F(HandlersTest, FormatOutsideTheTableChangesNothing) {
    window->selectTargetFormat(4);
    for (const std::int32_t outside : {0, 6, -1}) {
        SCOPED_TRACE(outside);
        window->selectTargetFormat(outside);
        EXPECT_EQ(extensionLabel(), QStringLiteral(".tiff"));
        EXPECT_EQ(window->targetFormat(), 4);
    }
}

// Each click must log exactly its one command, and 按钮5 must log nothing at all.
TEST_F(HandlersTest, ButtonsRunTheirCommandsAndLinkButtonTwoNothing) {
    showWindow();
    const struct {
        const char* button;
        const char* call;
    } cases[] = {
        {"按钮1", "runStartCommand"},
        {"按钮2", "openSourceFile"},
        {"按钮3", "chooseDestinationFolder"},
        {"按钮4", "openWebLinks"},
        {"按钮5", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        log.calls.clear();
        click(c.button);
        EXPECT_EQ(log.calls, c.call ? QStringList{QString::fromUtf8(c.call)} : QStringList{});
    }
}

// This window is built with no commands passed in, so each button reaches the fake desktop. Queued
// answers stand in for the user's choice in each dialog.
TEST_F(HandlersTest, ProgramWindowReachesTheProgramsOwnCommands) {
    // The default window is wired to the program's operations; each goes through the desktop,
    // here the fake one, so what it asked for shows which operation ran.
    MainWindow programWindow;
    programWindow.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&programWindow));
    auto clickOn = [&](const char* name) {
        QWidget* button = findControl(programWindow, name);
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    };

    desktop.answers.push_back(QStringLiteral("/tmp/图片/photo.old.png"));
    clickOn("按钮2");
    ASSERT_EQ(desktop.dialogs.size(), 1u);
    EXPECT_EQ(desktop.dialogs[0].kind, FakeDesktop::Dialog::OpenFile);
    EXPECT_TRUE(desktop.dialogs[0].filterOrTitle.startsWith(
        QStringLiteral("(*.bmp;*.jpg;*.gif;*.tiff;*.png)|*.bmp;*.jpg;*.gif;*.tiff;*.png|")));
    EXPECT_EQ(findControl<QLineEdit>(programWindow, "编辑框_源文件")->text(), QStringLiteral("/tmp/图片/photo.old.png"));

    desktop.answers.push_back(QStringLiteral("/tmp/目标"));
    clickOn("按钮3");
    ASSERT_EQ(desktop.dialogs.size(), 2u);
    EXPECT_EQ(desktop.dialogs[1].kind, FakeDesktop::Dialog::BrowseFolder);
    // The folder answer /tmp/目标 comes back with a trailing separator, /tmp/目标/.
    EXPECT_EQ(findControl<QLineEdit>(programWindow, "编辑框_目标路径")->text(), QStringLiteral("/tmp/目标/"));

    clickOn("按钮4");
    EXPECT_EQ(desktop.webRequests, (QStringList{kMakerWebAddress, kPartnerDownloadAddress}));

    // With the name field cleared the start command only reports the missing input.
    findControl<QLineEdit>(programWindow, "编辑框_文件名")->clear();
    // With an empty name field, the start command must end after showing one message box and do
    // nothing more.
    clickOn("按钮1");
    EXPECT_EQ(desktop.boxes.size(), 1u);

    // 按钮5 adds no dialog, web request or message box; each count stays where the earlier clicks
    // left it.
    clickOn("按钮5");
    EXPECT_EQ(desktop.dialogs.size(), 2u);
    EXPECT_EQ(desktop.webRequests.size(), 2);
    EXPECT_EQ(desktop.boxes.size(), 1u);
}

// The folder option is disabled, so clicking it leaves the window at 415x446, the format row at y
// 19, the start button at y 16, and the folder panel hidden.
TEST_F(HandlersTest, DisabledModeOptionCannotChangeTheLayout) {
    showWindow();
    click("单选框6");
    EXPECT_EQ(window->frameGeometry().size(), QSize(415, 446));
    EXPECT_EQ(findControl(*window, "单选框1")->y(), 19);
    EXPECT_EQ(findControl(*window, "按钮1")->y(), 16);
    EXPECT_TRUE(findControl(*window, "分组框3")->isHidden());
}

// Typing into a read-only field leaves it empty, while setText still works on every field.
TEST_F(HandlersTest, OnlyTheNameFieldTakesTyping) {
    showWindow();
    const struct {
        const char* edit;
        bool typable;
    } cases[] = {{"编辑框_源文件", false}, {"编辑框_目标路径", false}, {"编辑框_文件名", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edit);
        auto* edit = findControl<QLineEdit>(*window, c.edit);
        QTest::keyClicks(edit, QStringLiteral("photo"));
        EXPECT_EQ(edit->text(), c.typable ? QStringLiteral("photo") : QString());
        // The program itself may still fill a read-only field.
        edit->setText(QStringLiteral("/tmp/a.png"));
        EXPECT_EQ(edit->text(), QStringLiteral("/tmp/a.png"));
    }
}

TEST_F(HandlersTest, KeyboardNeverReachesTheModeOptionsOrTheHiddenPanel) {
    showWindow();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QWidget* folderOption = findControl(*window, "单选框7");
    QWidget* singleFileOption = findControl(*window, "单选框6");
    QWidget* folderPanel = findControl(*window, "分组框3");
    QStringList reached;
    // On each Tab press, focus must be on some widget, and it must not be on either mode option or
    // anywhere inside the hidden folder panel.
    for (int i = 0; i < 80; ++i) {
        QTest::keyClick(window.get(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_NE(focus, folderOption);
        EXPECT_NE(focus, singleFileOption);
        EXPECT_FALSE(folderPanel->isAncestorOf(focus)) << qPrintable(focus->objectName());
        reached << focus->objectName();
    }
    EXPECT_TRUE(reached.contains(QStringLiteral("编辑框_文件名"))) << "the walk does move focus";
}

// Place and visibility of every named control, and the window's outer size.
QMap<QString, QString> snapshot(MainWindow& window) {
    QMap<QString, QString> shot;
    for (QWidget* w : window.findChildren<QWidget*>()) {
        // Unnamed widgets, and Qt's own internal ones prefixed qt_, are left out so that only
        // design controls are compared.
        if (!w->objectName().isEmpty() && !w->objectName().startsWith(QLatin1String("qt_"))) {
            const QRect g = w->geometry();
            shot.insert(w->objectName(), QStringLiteral("%1,%2 %3x%4 %5")
                                             .arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height())
                                             .arg(w->isHidden() ? "hidden" : "shown"));
        }
    }
    const QSize outer = window.frameGeometry().size();
    shot.insert(QStringLiteral("window"), QStringLiteral("%1x%2").arg(outer.width()).arg(outer.height()));
    return shot;
}

struct LayoutCase {
    const char* name;
    void (*apply)(MainWindow&);
    bool singleFilePanelShown;
    int formatRowTop;
    int outerHeight;
};

// The single-file layout shows 分组框2, puts the format row at y 168 and makes the window 258 tall.
// The folder layout shows 分组框3, puts the row at y 220 and makes the window 308 tall.
constexpr LayoutCase kLayouts[] = {
    {"single-file", applySingleFileLayout, true, 168, 258},
    {"folder", applyFolderLayout, false, 220, 308},
};

constexpr const char* kFormatRow[] = {"透明标签6", "单选框1", "单选框2", "单选框3", "单选框4", "单选框5", "按钮1"};

// Each layout gets a fresh, created window, and the geometry from before the layout is kept so
// that moves can be measured against it.
TEST_F(HandlersTest, EachLayoutSetsPanelsRowAndHeightAndIsStable) {
    for (const LayoutCase& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        window = std::make_unique<MainWindow>(log.commands());
        window->onCreated();
        const QMap<QString, QString> asCreated = snapshot(*window);
        QMap<QString, QRect> before;
        for (QWidget* w : window->findChildren<QWidget*>()) {
            before.insert(w->objectName(), w->geometry());
        }

        layout.apply(*window);
        const QMap<QString, QString> once = snapshot(*window);
        layout.apply(*window);
        EXPECT_EQ(snapshot(*window), once) << "applying twice is applying once";

        EXPECT_EQ(findControl(*window, "分组框2")->isHidden(), !layout.singleFilePanelShown);
        EXPECT_EQ(findControl(*window, "分组框3")->isHidden(), layout.singleFilePanelShown);
        EXPECT_EQ(window->frameGeometry().size(), QSize(415, layout.outerHeight));
        for (const char* name : kFormatRow) {
            QWidget* control = findControl(*window, name);
            EXPECT_EQ(control->y(), layout.formatRowTop) << name;
            // The format row only moves down: its x and size must match what they were before the
            // layout was applied.
            EXPECT_EQ(control->x(), before.value(control->objectName()).x()) << name;
            EXPECT_EQ(control->size(), before.value(control->objectName()).size()) << name;
        }
        // Only the panels, the format row, the window and the status bar (kept at the bottom)
        // differ from the window as created.
        QStringList changed;
        for (auto it = once.cbegin(); it != once.cend(); ++it) {
            if (asCreated.value(it.key()) != it.value()) {
                changed << it.key();
            }
        }
        QStringList allowed = {QStringLiteral("window"), QStringLiteral("状态条1"),
                               QStringLiteral("分组框2"), QStringLiteral("分组框3")};
        for (const char* name : kFormatRow) {
            allowed << QString::fromUtf8(name);
        }
        for (const QString& name : changed) {
            EXPECT_TRUE(allowed.contains(name)) << qPrintable(name) << " moved";
        }
        const QRect bar = findControl(*window, "状态条1")->geometry();
        // Whatever the height, the bar stays 20 high across the full width at the bottom of the
        // client area.
        EXPECT_EQ(bar, QRect(0, window->height() - 20, window->width(), 20));
    }
}

// Going folder, single-file, folder, single-file must reproduce each layout's first snapshot
// exactly, so neither layout leaves anything of the other behind.
TEST_F(HandlersTest, SwitchingLayoutsBackAndForthEndsAsTheLastOne) {
    applyFolderLayout(*window);
    const QMap<QString, QString> folder = snapshot(*window);
    applySingleFileLayout(*window);
    const QMap<QString, QString> singleFile = snapshot(*window);
    applyFolderLayout(*window);
    EXPECT_EQ(snapshot(*window), folder);
    applySingleFileLayout(*window);
    EXPECT_EQ(snapshot(*window), singleFile);
}

}  // namespace
