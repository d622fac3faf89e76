// The converter's one window: its controls come from one table; its created event prepares the
// program, its closing event stops imaging.
#pragma once

#include <QWidget>

class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);

    // The created event: runs once, after every control exists and before the event loop.
    void onCreated();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool m_created = false;
};
