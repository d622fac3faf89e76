// Shared pieces of the window tests: a window whose commands are written down instead of run,
// and the program state reset around every test.
#pragma once

#include "fake_desktop.h"
#include "main_window.h"
#include "program_state.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include <memory>

// Every command the window calls, in the order it called them ("applySkin 9", "start ...").
struct CommandLog {
    QStringList calls;

    WindowCommands commands() {
        auto note = [this](QString call) { calls << call; };
        return {
            .startImaging = [note] { note(QStringLiteral("startImaging")); },
            .stopImaging = [note] { note(QStringLiteral("stopImaging")); },
            .cancelFolderBatch = [note] { note(QStringLiteral("cancelFolderBatch")); },
            .applySkin = [note](std::int32_t skin) { note(QStringLiteral("applySkin %1").arg(skin)); },
            .openWebLinks = [note] { note(QStringLiteral("openWebLinks")); },
            .runStartCommand = [note](QWidget& w) { note(QStringLiteral("runStartCommand ") + w.objectName()); },
            .openSourceFile = [note](QWidget& w) { note(QStringLiteral("openSourceFile ") + w.objectName()); },
            .chooseDestinationFolder = [note](QWidget& w) { note(QStringLiteral("chooseDestinationFolder ") + w.objectName()); },
        };
    }
};

class WindowTest : public ::testing::Test {
protected:
    WindowTest() {
        program::reset();
        window = std::make_unique<MainWindow>(log.commands());
        window->setObjectName(QStringLiteral("main"));
    }
    ~WindowTest() override {
        window.reset();
        program::reset();
    }

    FakeDesktop desktop;
    CommandLog log;
    std::unique_ptr<MainWindow> window;
};
