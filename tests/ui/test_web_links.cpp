// The web links: the two addresses, opened at start after the skin and again on 按钮4, never on
// 按钮5. Runs the real window with the program's own commands; the desktop is a recording fake
// and the skin engine call is recorded instead of made.
#include <gtest/gtest.h>

#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include "apply_skin.h"
#include "fake_desktop.h"
#include "main_window.h"
#include "program_state.h"
#include "web_links.h"

namespace {

TEST(WebLinks, MakerFirstThenPartnerEachAsStored) {
    FakeDesktop desktop;
    openWebLinks();
    EXPECT_EQ(desktop.webRequests, QStringList({kMakerWebAddress, kPartnerDownloadAddress}));

    // The maker's address is a host alone; the partner's has the http scheme and the root path.
    EXPECT_FALSE(kMakerWebAddress.contains(u'/'));
    EXPECT_FALSE(kMakerWebAddress.contains(u':'));
    const QUrl partner(kPartnerDownloadAddress);
    EXPECT_EQ(partner.scheme(), QStringLiteral("http"));
    EXPECT_FALSE(partner.host().isEmpty());
    EXPECT_EQ(partner.path(), QStringLiteral("/"));
}

#if !defined(_WIN32)
// The program's own desktop with a launcher of ours first on the PATH in place of the system's,
// which writes down each address it is given. The maker's launcher does not return until the test
// lets it: the window must not wait for it, and the partner's must not start before it returns.
TEST(WebLinks, RealLauncherGetsTheMakersAddressFirstWithoutHoldingTheWindow) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString log = bin.filePath(QStringLiteral("launched.txt"));
    const QString go = bin.filePath(QStringLiteral("go"));
    QFile script(bin.filePath(QStringLiteral("xdg-open")));
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\n"
                                "case \"$1\" in *zelvo*)\n"
                                "  n=0; while [ ! -e '%1' ] && [ $n -lt 400 ]; do sleep 0.05; n=$((n+1)); done;;\n"
                                "esac\n"
                                "echo \"$1\" >> '%2'\n")
                     .arg(go, log)
                     .toUtf8());
    script.close();
    ASSERT_TRUE(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(bin.path()) + ':' + path);

    openWebLinks();
    EXPECT_FALSE(QFile::exists(log)) << "the partner's launcher started before the maker's returned";
    QFile(go).open(QIODevice::WriteOnly);
    auto launched = [&] {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts)
                                              : QStringList();
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return launched().size() == 2; }, 20000));
    EXPECT_EQ(launched(), QStringList({QStringLiteral("http://") + kMakerWebAddress,
                                       kPartnerDownloadAddress}));
    qputenv("PATH", path);
}
#endif

class StartedWindow : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_engineFolder.isValid());
        resetProgramState();
        m_engine = {
            .folder = m_engineFolder.path(),
            .attach = [this](const unsigned char*, std::int32_t length, const char*, std::int32_t,
                             std::int32_t, std::int32_t) {
                attached.push_back({length, int(desktop.webRequests.size())});
                return 1;
            },
        };
        WindowCommands commands = programCommands();
        commands.applySkin = [this](std::int32_t skinNumber) { applySkin(skinNumber, m_engine); };
        window = std::make_unique<MainWindow>(commands);
        window->onCreated();
        window->show();
    }
    void TearDown() override {
        window->close();
        window.reset();
        resetProgramState();
    }

    void click(const char* name) {
        auto* button = window->findChild<QPushButton*>(QString::fromUtf8(name));
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }

    struct Attached {
        std::int32_t length;
        int webRequestsBefore;
    };
    FakeDesktop desktop;
    std::vector<Attached> attached;
    std::unique_ptr<MainWindow> window;

  private:
    QTemporaryDir m_engineFolder;
    SkinEngine m_engine;
};

TEST_F(StartedWindow, StartOpensBothSitesAfterTheSkin) {
    const QStringList both = {kMakerWebAddress, kPartnerDownloadAddress};
    EXPECT_EQ(desktop.webRequests, both);
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached.front().webRequestsBefore, 0) << "the skin comes before the web links";
}

TEST_F(StartedWindow, LinkButtonOpensBothAgainAndTheSecondButtonNothing) {
    const QStringList both = {kMakerWebAddress, kPartnerDownloadAddress};
    click("按钮4");
    click("按钮4");
    EXPECT_EQ(desktop.webRequests, both + both + both);
    click("按钮5");
    EXPECT_EQ(desktop.webRequests.size(), 6);
    EXPECT_EQ(attached.size(), 1u) << "no button applies a skin";
}

}  // namespace
