// What the engine receives when the real window's created event runs.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <string>

#include "apply_skin.h"
#include "fake_desktop.h"
#include "main_window.h"
#include "program_state.h"

namespace {

TEST(StartUp, TheEngineReceivesSkinNineOnce) {
    QTemporaryDir engineFolder;
    ASSERT_TRUE(engineFolder.isValid());
    FakeDesktop desktop;
    resetProgramState();
    struct Call {
        QByteArray bytes;
        std::string password;
        std::int32_t a, b, c;
    };
    std::vector<Call> calls;
    const SkinEngine engine{
        .folder = engineFolder.path(),
        .attach = [&](const unsigned char* data, std::int32_t length, const char* password,
                      std::int32_t a, std::int32_t b, std::int32_t c) {
            // Copies the bytes into the record, so the checks made after the window is gone read
            // the record and not the caller's buffer.
            calls.push_back({QByteArray(reinterpret_cast<const char*>(data), length),
                             password ? password : "<null>", a, b, c});
            return 1;
        },
    };
    WindowCommands commands = programCommands();
    // Routes the window's skin command through the real applySkin with the recording engine, which
    // also deploys the library into the temporary folder.
    commands.applySkin = [&](std::int32_t skinNumber) { applySkin(skinNumber, engine); };
    {
        // The scope destroys the window before the checks, so they see every call the window made.
        MainWindow window(commands);
        EXPECT_TRUE(calls.empty()) << "nothing is skinned before the created event";
        window.onCreated();
        window.close();
    }
    resetProgramState();

    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.front().bytes.size(), 13192);
    EXPECT_TRUE(calls.front().bytes.startsWith(".SHE"));
    EXPECT_EQ(calls.front().password, "");
    EXPECT_EQ(calls.front().a, 0);
    EXPECT_EQ(calls.front().b, 0);
    EXPECT_EQ(calls.front().c, 0);
    EXPECT_TRUE(QFile::exists(engineFolder.filePath(QStringLiteral("SkinH_EL.dll"))))
        << "the engine is deployed first";
}

}  // namespace
