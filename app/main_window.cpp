#include "main_window.h"

#include "apply_skin.h"
#include "common_dialog.h"
#include "directory_edit.h"
#include "control_table.h"
#include "folder_batch.h"
#include "format_table.h"
#include "image_codec.h"
#include "layouts.h"
#include "pickers.h"
#include "start_command.h"
#include "web_links.h"
#include "window_view.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QRadioButton>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QDropEvent>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QMimeData>
#include <QStatusBar>
#include <QUrl>

#include <utility>

namespace {

constexpr int kStartSkin = 9;
constexpr int kFolderPanelTop = 60;

// The controls come first, so every other member can use them; the font names they ask for
// must be known before any is made.
WindowControls buildWindow(QWidget& window) {
    registerFontSubstitutions();
    window.setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    window.setWindowTitle(QStringLiteral("Zelvo科技图片格式转换器 官网") + kMakerWebAddress);
    window.setWindowIcon(QIcon(QStringLiteral(":/zelvo/icon.ico")));
    // Controls that name no font get the classic Chinese GUI font at its usual 12 pixels. It is
    // set before they are made: a control with a style sheet of its own measures its caption
    // with the font it had when it was made, and "bmp" would not fit its button.
    QFont guiFont(QStringLiteral("宋体"));
    guiFont.setPixelSize(12);
    window.setFont(guiFont);
    return buildControls(window);
}

// A drop takes a name, never the file: a move would let the drag's source delete the file once
// the drop is accepted, so only a copy or a link is accepted.
void acceptWithoutMove(QDropEvent* event) {
    for (const Qt::DropAction action : {Qt::CopyAction, Qt::LinkAction}) {
        if (event->possibleActions() & action) {
            event->setDropAction(action);
            event->accept();
            return;
        }
    }
    event->ignore();
}

}  // namespace

WindowCommands programCommands() {
    return {
        .startImaging = startImaging,
        .stopImaging = stopImaging,
        .cancelFolderBatch = cancelFolderBatch,
        .applySkin = [](std::int32_t skinNumber) { applySkin(skinNumber); },
        .openWebLinks = openWebLinks,
        .runStartCommand = runStartCommand,
        .openSourceFile = openSourceFile,
        .takeSourceFile = takeSourceFile,
        .chooseDestinationFolder = chooseDestinationFolder,
    };
}

MainWindow::MainWindow(QWidget* parent) : MainWindow(programCommands(), parent) {}

MainWindow::MainWindow(WindowCommands commands, QWidget* parent)
    : QWidget(parent), m_commands(std::move(commands)), m_controls(buildWindow(*this)) {
    wireControls();
    // The window takes every drop itself: a field that took one would paste its address as text.
    for (QWidget* child : findChildren<QWidget*>()) {
        child->setAcceptDrops(false);
    }
    setAcceptDrops(true);
    move(50, 50);
    applyOuterSize();
}

void MainWindow::wireControls() {
    auto onClick = [this](QAbstractButton* button, auto handler) {
        connect(button, &QAbstractButton::clicked, this, handler);
    };
    // Each command gets a view of its own on the stack: it outlives the window if a batch lets
    // the window close under it.
    onClick(m_controls.startButton, [this] {
        WindowView view(*this);
        m_commands.runStartCommand(view);
    });
    onClick(m_controls.openButton, [this] {
        WindowView view(*this);
        m_commands.openSourceFile(view);
    });
    onClick(m_controls.browseButton, [this] {
        WindowView view(*this);
        m_commands.chooseDestinationFolder(view);
    });
    onClick(m_controls.linkButton, [this] { m_commands.openWebLinks(); });
    for (const auto& [index, button] : m_controls.formatButtons) {
        onClick(button, [this, index = index] { selectTargetFormat(index); });
    }
    onClick(m_controls.singleFileMode, [this] { applySingleFileLayout(*this); });
    onClick(m_controls.folderMode, [this] { applyFolderLayout(*this); });
}

void MainWindow::onCreated() {
    if (m_created) {
        return;
    }
    m_created = true;
    m_commands.startImaging();
    // The last format, whose button is checked from the start. Through the format handler, so
    // the extension label agrees with that button: an empty label would give the first
    // conversion a name without extension.
    selectTargetFormat(imageFormats().back().index);
    m_controls.folderPanel->move(m_controls.folderPanel->x(), kFolderPanelTop);
    m_commands.applySkin(kStartSkin);
    m_commands.openWebLinks();
}

void MainWindow::selectTargetFormat(std::int32_t index) {
    if (!imageFormat(index)) {
        return;
    }
    m_controls.extension->setText(targetExtension(index));
    m_targetFormat = index;
}

QString MainWindow::droppable(const QMimeData* data) const {
    // One local file or folder: a drag of several leaves no one choice.
    const QList<QUrl> urls = data ? data->urls() : QList<QUrl>();
    if (urls.size() != 1 || !urls.front().isLocalFile()) {
        return {};
    }
    const QString path = urls.front().toLocalFile();
    const QFileInfo info(path);
    // A picture by its name, as the open-file dialog lists it: the drag must be answered while
    // the mouse moves, and a file that only looks like a picture fails its conversion as a chosen
    // one does.
    const bool taken = m_controls.singleFileMode->isChecked()
                           ? info.isFile() && hasReadableName(info.fileName())
                           : info.isDir();
    return taken ? QDir::toNativeSeparators(path) : QString();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    dragMoveEvent(event);
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (droppable(event->mimeData()).isEmpty()) {
        event->ignore();
    } else {
        acceptWithoutMove(event);
    }
}

void MainWindow::dropEvent(QDropEvent* event) {
    const QString path = droppable(event->mimeData());
    if (path.isEmpty()) {
        event->ignore();
        return;
    }
    acceptWithoutMove(event);
    if (!event->isAccepted()) {
        return;
    }
    if (m_controls.singleFileMode->isChecked()) {
        WindowView view(*this);
        m_commands.takeSourceFile(view, path);
    } else {
        m_controls.sourceFolder->setPath(path);
    }
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // A close can arrive twice (the window manager and a quit request); imaging stops once. A
    // batch that is walking is stopped first, so no conversion runs after imaging is shut down.
    if (!m_closed) {
        m_closed = true;
        m_commands.cancelFolderBatch();
        m_commands.stopImaging();
    }
    event->accept();
    emit closed();
}

void MainWindow::setOuterSize(QSize outer) {
    m_outerSize = outer;
    applyOuterSize();
}

// Qt sizes a window by its client area, while the design gives the outer size with frame and
// caption bar. The frame is what the platform reports as the difference between the frame
// geometry and the geometry: zero on the offscreen platform and before the window is first
// shown, known only once a window manager has framed it. So the client size is computed from
// it here, and again when the window is shown or moved, when the frame may have become known.
void MainWindow::applyOuterSize() {
    const QSize frame = frameGeometry().size() - geometry().size();
    setFixedSize(m_outerSize - frame);
    placeStatusBar();
}

void MainWindow::placeStatusBar() {
    m_controls.statusBar->setGeometry(0, height() - kStatusBarHeight, width(), kStatusBarHeight);
}

void MainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    applyOuterSize();
}

void MainWindow::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    if (isVisible()) {
        applyOuterSize();
    }
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeStatusBar();
}

int runConverter(MainWindow& window) {
    QObject::connect(&window, &MainWindow::closed, qApp, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    window.onCreated();
    window.show();
    return QApplication::exec();
}
