// The converter's one window: its controls come from one table; its created event prepares the
// program, its closing event stops imaging.
#pragma once

#include "window_controls.h"

#include <QSize>
#include <QWidget>

#include <cstdint>
#include <functional>

class ConversionPanel;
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

signals:
    // The closing event has run; the event loop may end.
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void wireControls();
    void applyOuterSize();
    void placeStatusBar();

    WindowCommands m_commands;
    const WindowControls m_controls;
    QSize m_outerSize{415, 446};
    bool m_created = false;
    bool m_closed = false;
};

// The life of the program around its window: the created event, show, the event loop. Returns
// the loop's exit code, 0 once the window has closed.
int runConverter(MainWindow& window);
