// A recording stand-in for the desktop: message boxes and web requests are written down, dialogs
// answer from a queue (an empty queue answers "cancelled").
#pragma once

#include "desktop_services.h"

#include <QString>
#include <QStringList>
#include <deque>
#include <vector>

class FakeDesktop final : public DesktopServices {
public:
    struct Box {
        QString text;
        QString title;
        Icon icon;
    };
    struct Dialog {
        enum Kind { OpenFile, BrowseFolder } kind;
        QString filterOrTitle;
        QString folder;  // where it opened; empty for the platform's place
    };

    FakeDesktop() { m_previous = setDesktop(this); }
    ~FakeDesktop() override { setDesktop(m_previous); }
    FakeDesktop(const FakeDesktop&) = delete;
    FakeDesktop& operator=(const FakeDesktop&) = delete;

    void messageBox(const QString& text, const QString& title, Icon icon) override {
        boxes.push_back({text, title, icon});
    }
    void openWebAddress(const QString& address) override { webRequests << address; }

    std::vector<Box> boxes;
    std::vector<Dialog> dialogs;
    QStringList webRequests;
    std::deque<QString> answers;  // what the next dialogs return, in order

protected:
    QString showOpenFile(QWidget*, const QString& filter, const QString& folder) override {
        dialogs.push_back({Dialog::OpenFile, filter, folder});
        return next();
    }
    QString showFolderBrowser(QWidget*, const QString& title, const QString& folder) override {
        dialogs.push_back({Dialog::BrowseFolder, title, folder});
        return next();
    }

private:
    QString next() {
        if (answers.empty()) {
            return {};
        }
        QString answer = answers.front();
        answers.pop_front();
        return answer;
    }
    DesktopServices* m_previous = nullptr;
};
