#include "main_window.h"

#include "apply_skin.h"
#include "control_table.h"
#include "controls.h"
#include "folder_batch.h"
#include "format_handlers.h"
#include "image_codec.h"
#include "layouts.h"
#include "pickers.h"
#include "program_state.h"
#include "start_command.h"
#include "web_links.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QIcon>
#include <QStatusBar>

#include <array>
#include <utility>

namespace {

constexpr int kStartSkin = 9;
constexpr int kDefaultTargetFormat = 5;
constexpr int kFolderPanelTop = 60;

constexpr std::array<std::pair<const char*, std::int32_t>, 5> kFormatButtons{{
    {"单选框1", 1}, {"单选框2", 2}, {"单选框3", 3}, {"单选框4", 4}, {"单选框5", 5},
}};

}  // namespace

WindowCommands programCommands() {
    return {
        .startImaging = startImaging,
        .stopImaging = stopImaging,
        .cancelFolderBatch = cancelFolderBatch,
        .applySkin = applySkin,
        .openWebLinks = openWebLinks,
        .runStartCommand = runStartCommand,
        .openSourceFile = openSourceFile,
        .chooseDestinationFolder = chooseDestinationFolder,
    };
}

MainWindow::MainWindow(QWidget* parent) : MainWindow(programCommands(), parent) {}

MainWindow::MainWindow(WindowCommands commands, QWidget* parent)
    : QWidget(parent), m_commands(std::move(commands)) {
    registerFontSubstitutions();
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setWindowTitle(QStringLiteral("Zelvo科技图片格式转换器 官网") + kMakerWebAddress);
    setWindowIcon(QIcon(QStringLiteral(":/zelvo/icon.ico")));
    // Controls that name no font get the classic Chinese GUI font at its usual 12 pixels.
    QFont guiFont(QStringLiteral("宋体"));
    guiFont.setPixelSize(12);
    setFont(guiFont);

    buildControls(*this);
    wireControls();
    move(50, 50);
    applyOuterSize();
}

void MainWindow::wireControls() {
    auto onClick = [this](const char* name, auto handler) {
        if (auto* button = findControl<QAbstractButton>(*this, name)) {
            connect(button, &QAbstractButton::clicked, this, handler);
        }
    };
    onClick("按钮1", [this] { m_commands.runStartCommand(*this); });
    onClick("按钮2", [this] { m_commands.openSourceFile(*this); });
    onClick("按钮3", [this] { m_commands.chooseDestinationFolder(*this); });
    onClick("按钮4", [this] { m_commands.openWebLinks(); });
    for (const auto& [name, format] : kFormatButtons) {
        onClick(name, [this, format = format] { selectTargetFormat(*this, format); });
    }
    onClick("单选框6", [this] { applySingleFileLayout(*this); });
    onClick("单选框7", [this] { applyFolderLayout(*this); });
}

void MainWindow::onCreated() {
    if (m_created) {
        return;
    }
    m_created = true;
    m_commands.startImaging();
    // Through the format handler, so the extension label agrees with the checked "png" button
    // from the start: an empty label would give the first conversion a name without extension.
    selectTargetFormat(*this, kDefaultTargetFormat);
    if (QWidget* folderPanel = findControl(*this, "分组框3")) {
        folderPanel->move(folderPanel->x(), kFolderPanelTop);
    }
    m_commands.applySkin(kStartSkin);
    m_commands.openWebLinks();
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
    if (auto* bar = findControl<QStatusBar>(*this, "状态条1")) {
        bar->setGeometry(0, height() - kStatusBarHeight, width(), kStatusBarHeight);
    }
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
