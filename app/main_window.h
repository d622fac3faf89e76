// The converter's one window: its controls come from one table; its created event prepares the
// program, its closing event stops imaging.
#pragma once

#include "window_controls.h"

#include <QSize>
#include <QWidget>

#include <cstdint>
#include <functional>

class ConversionPanel;
class QDragMoveEvent;
class QMimeData;
class PickerPanel;

// What the window's events and buttons call. programCommands() gives the program's own
// operations; tests put recording ones in their place.
struct WindowCommands {
    std::function<void()> startImaging;
    std::function<void()> stopImaging;
    std::function<void()> cancelFolderBatch;
    std::function<void(std::int32_t)> applySkin;
    std::function<void()> openWebLinks;
    std::function<void(ConversionPanel&)> runStartCommand;
    std::function<void(PickerPanel&)> openSourceFile;
    // A picture file dropped on the window in single-file mode, taken as a chosen one.
    std::function<void(PickerPanel&, const QString&)> takeSourceFile;
    std::function<void(PickerPanel&)> chooseDestinationFolder;
};

WindowCommands programCommands();

class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    explicit MainWindow(WindowCommands commands, QWidget* parent = nullptr);

    // The created event: runs once, after every control exists and before the event loop.
    void onCreated();

    // The size the window should have with its frame and caption bar included. The window is
    // not resizable by the user.
    QSize outerSize() const { return m_outerSize; }
    void setOuterSize(QSize outer);

    // The controls the program reads and writes, built with the window.
    const WindowControls& controls() const { return m_controls; }

    // The target format: the index of the format table's row every conversion encodes to, 0
    // until the created event chooses the last row.
    std::int32_t targetFormat() const { return m_targetFormat; }
    // The format handler, run by a click on a format button: shows the row's extension in the
    // extension label and makes the row the target. A value no row has changes nothing.
    void selectTargetFormat(std::int32_t index);

signals:
    // The closing event has run; the event loop may end.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    // A picture file in single-file mode, a folder in folder mode, dropped anywhere on the window,
    // fields included; anything else is refused.
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void wireControls();
    void applyOuterSize();
    void placeStatusBar();
    // The file or folder a drag carries that this window takes in its mode, or an empty text.
    QString droppable(const QMimeData* data) const;

    WindowCommands m_commands;
    const WindowControls m_controls;
    QSize m_outerSize{415, 446};
    std::int32_t m_targetFormat = 0;
    bool m_created = false;
    bool m_closed = false;
};

// The life of the program around its window: the created event, show, the event loop. Returns
// the loop's exit code, 0 once the window has closed.
int runConverter(MainWindow& window);
