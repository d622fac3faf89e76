// The real window, created and shown as the program does, with the desktop faked and the skin
// left out: these tests look at conversions and pickers, and applying a skin writes the engine's
// library beside the test program.
#pragma once

#include "find_control.h"
#include "fake_desktop.h"
#include "main_window.h"
#include "program_state.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include <memory>

class ShownWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetProgramState();
        WindowCommands commands = programCommands();
        commands.applySkin = [](std::int32_t) {};
        m_window = std::make_unique<MainWindow>(commands);
        m_window->onCreated();
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
        m_desktop.webRequests.clear();
    }

    void TearDown() override {
        m_window->close();
        m_window.reset();
        resetProgramState();
    }

    MainWindow& window() { return *m_window; }
    QString status() const { return m_window->controls().statusPane->text(); }

    void click(const char* name) {
        auto* button = findControl<QAbstractButton>(window(), name);
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }

    FakeDesktop m_desktop;  // declared first: it outlives the window
    std::unique_ptr<MainWindow> m_window;
};
