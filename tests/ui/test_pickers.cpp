// The single-file panel's pickers, driven through the real window with the dialogs answered by a
// fake desktop; and the folder field with its own browse button.
#include "find_control.h"
#include "common_dialog.h"
#include "directory_edit.h"
#include "format_table.h"
#include "qt_desktop_services.h"
#include "printers.h"
#include "program_state.h"
#include "shown_window_fixture.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>

#include <memory>
#include <ostream>


namespace {

// The design's entry comes first, so it is the one in force when the dialog opens.
const QString kFirstFilterEntry =
    QStringLiteral("(*.bmp;*.jpg;*.gif;*.tiff;*.png)|*.bmp;*.jpg;*.gif;*.tiff;*.png|");
const QString kFolderTitle = QStringLiteral("选择保存文件的文件夹");

class PickersTest : public ShownWindowTest {
protected:
    QLineEdit* field(const char* name) { return findControl<QLineEdit>(window(), name); }
};

TEST_F(PickersTest, OpenSourceFileFillsThePathAndProposesTheName) {
    struct Row {
        QString chosen;
        QString proposed;
    };
    const Row rows[] = {
        {QStringLiteral("/pic/holiday.photo.jpg"), QStringLiteral("holiday")},
        {QStringLiteral("/pic/README"), QStringLiteral("README")},
        {QStringLiteral("/图片/假日.png"), QStringLiteral("假日")},
        {QStringLiteral("/pic.d/plain"), QStringLiteral("plain")},
        {QStringLiteral("\\\\server\\share\\a.png"), QStringLiteral("a")},
        {QStringLiteral("D:\\pic\\b.tiff"), QStringLiteral("b")},
        // A name that starts with a dot proposes its first non-empty piece.
        {QStringLiteral("/pic/.png"), QStringLiteral("png")},
        {QStringLiteral("/pic/.hidden.bmp"), QStringLiteral("hidden")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.chosen.toStdString());
        m_desktop.dialogs.clear();
        field("编辑框_文件名")->setText(QStringLiteral("typed before"));
        m_desktop.answers.push_back(row.chosen);
        click("按钮2");
        ASSERT_EQ(m_desktop.dialogs.size(), 1u);
        EXPECT_EQ(m_desktop.dialogs[0].kind, FakeDesktop::Dialog::OpenFile);
        EXPECT_TRUE(m_desktop.dialogs[0].filterOrTitle.startsWith(kFirstFilterEntry));
        EXPECT_EQ(field("编辑框_源文件")->text(), row.chosen);
        EXPECT_EQ(field("编辑框_文件名")->text(), row.proposed);
    }
    EXPECT_TRUE(m_desktop.boxes.empty());
}

TEST_F(PickersTest, CancelledPickersChangeNothing) {
    field("编辑框_源文件")->setText(QStringLiteral("/pic/kept.png"));
    field("编辑框_目标路径")->setText(QStringLiteral("/kept/"));
    field("编辑框_文件名")->setFocus();
    QTest::keyClicks(field("编辑框_文件名"), QStringLiteral("mine"));
    ASSERT_EQ(field("编辑框_文件名")->text(), QStringLiteral("mine"));

    click("按钮2");  // the fake answers "cancelled"
    click("按钮3");

    ASSERT_EQ(m_desktop.dialogs.size(), 2u);
    EXPECT_EQ(field("编辑框_源文件")->text(), QStringLiteral("/pic/kept.png"));
    EXPECT_EQ(field("编辑框_目标路径")->text(), QStringLiteral("/kept/"));
    EXPECT_EQ(field("编辑框_文件名")->text(), QStringLiteral("mine"));
    EXPECT_TRUE(m_desktop.boxes.empty());
}

// The start command puts nothing between folder and name, so the folder must end in exactly
// one separator.
TEST_F(PickersTest, ChosenFolderEndsInOneSeparator) {
    const QString sep = QDir::separator();
    struct Row {
        QString chosen;
        QString shown;
    };
    const Row rows[] = {
        {QStringLiteral("/out"), QStringLiteral("/out") + sep},
        {QStringLiteral("/out/"), QStringLiteral("/out/")},
        {QStringLiteral("/"), QStringLiteral("/")},
        {QStringLiteral("/输出 文件夹"), QStringLiteral("/输出 文件夹") + sep},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.chosen.toStdString());
        m_desktop.dialogs.clear();
        m_desktop.answers.push_back(row.chosen);
        click("按钮3");
        ASSERT_EQ(m_desktop.dialogs.size(), 1u);
        EXPECT_EQ(m_desktop.dialogs[0].kind, FakeDesktop::Dialog::BrowseFolder);
        EXPECT_EQ(m_desktop.dialogs[0].filterOrTitle, kFolderTitle);
        EXPECT_EQ(field("编辑框_目标路径")->text(), row.shown);
    }
}

// What Qt's own dialog makes of the window's filter: the design's entry, in force when it opens,
// then every picture the program reads; and it opens at the folder it is given.
TEST_F(PickersTest, QtDialogOffersTheDesignsEntryFirstThenEveryPicture) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QFileDialog dialog;
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    const CommonDialog* common = window().controls().openDialog;
    QtDesktopServices::prepareOpenFile(dialog, common->filter(), folder.path());
    auto* types = dialog.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    ASSERT_NE(types, nullptr);
    ASSERT_EQ(types->count(), 2);
    EXPECT_EQ(types->itemText(0), QStringLiteral("(*.bmp;*.jpg;*.gif;*.tiff;*.png)"));
    EXPECT_EQ(types->itemText(1),
              QStringLiteral("所有支持的图片(") + readablePatterns().join(u';') + u')');
    EXPECT_EQ(types->currentIndex(), 0);
    EXPECT_EQ(dialog.fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(QDir(dialog.directory()).canonicalPath(), QDir(folder.path()).canonicalPath());
}

// Each dialog opens where the last one of its kind chose, for the rest of the session: the first at
// the platform's place, a cancelled one changing nothing. The folder panel's fields share the
// folder browser's memory with 浏览....
TEST_F(PickersTest, DialogsOpenWhereTheLastChoiceWas) {
    const QString pictures = QDir::tempPath() + QStringLiteral("/图片");
    const QString out = QDir::tempPath() + QStringLiteral("/out");
    m_desktop.answers = {pictures + QStringLiteral("/a.png"), QString(),
                         out, QString()};
    click("按钮2");
    click("按钮2");  // cancelled
    click("按钮3");
    click("按钮3");  // cancelled
    auto* sourceFolder = findControl<DirectoryEdit>(window(), "目录编辑框2");
    ASSERT_NE(sourceFolder, nullptr);
    sourceFolder->browse();  // cancelled
    click("按钮2");

    const QString opened[] = {QString(), pictures, QString(), out, out, pictures};
    ASSERT_EQ(m_desktop.dialogs.size(), std::size(opened));
    for (std::size_t i = 0; i < std::size(opened); ++i) {
        EXPECT_EQ(m_desktop.dialogs[i].folder, opened[i]) << i;
    }
}

// The folder panel's fields browse under their own title; a cancelled browser keeps the path.
TEST(DirectoryEditTest, BrowseButtonShowsTheChosenFolder) {
    FakeDesktop desktop;
    DirectoryEdit edit;
    edit.setBrowserTitle(QStringLiteral("请选择一个文件夹："));
    auto* button = edit.findChild<QToolButton*>();
    ASSERT_NE(button, nullptr);

    desktop.answers.push_back(QStringLiteral("/photos/2024"));
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(edit.path(), QStringLiteral("/photos/2024"));

    QTest::mouseClick(button, Qt::LeftButton);  // cancelled
    EXPECT_EQ(edit.path(), QStringLiteral("/photos/2024"));

    ASSERT_EQ(desktop.dialogs.size(), 2u);
    for (const auto& dialog : desktop.dialogs) {
        EXPECT_EQ(dialog.kind, FakeDesktop::Dialog::BrowseFolder);
        EXPECT_EQ(dialog.filterOrTitle, QStringLiteral("请选择一个文件夹："));
    }
}

}  // namespace
