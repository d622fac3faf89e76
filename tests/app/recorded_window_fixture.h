// Shared pieces of the window tests of app/: a window whose commands are written down instead of run,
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
            .runStartCommand = [note](ConversionPanel&) { note(QStringLiteral("runStartCommand")); },
            .openSourceFile = [note](PickerPanel&) { note(QStringLiteral("openSourceFile")); },
            .takeSourceFile = [note](PickerPanel&, const QString& path) { note(QStringLiteral("takeSourceFile ") + path); },
            .chooseDestinationFolder = [note](PickerPanel&) { note(QStringLiteral("chooseDestinationFolder")); },
        };
    }
};

class WindowTest : public ::testing::Test {
protected:
    WindowTest() {
        resetProgramState();
        window = std::make_unique<MainWindow>(log.commands());
        window->setObjectName(QStringLiteral("main"));
    }
    ~WindowTest() override {
        window.reset();
        resetProgramState();
    }

    FakeDesktop desktop;
    CommandLog log;
    std::unique_ptr<MainWindow> window;
};
