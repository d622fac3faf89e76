// The skin engine the Windows way, run under Wine by scripts/windows.sh --test: written with the
// hidden attribute, loaded by its full path only, dressing the program through the program's Qt,
// and a library that exports its one entry and needs no DLL beyond the system's.
#include <gtest/gtest.h>

#include "windows_test_files.h"

#include <windows.h>

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "apply_skin.h"
#include "skin_catalogue.h"

namespace fs = std::filesystem;
using namespace wintest;

namespace {

Bytes engineImage() {
    const auto image = skinEngineImage();
    return Bytes(image.begin(), image.end());
}

class DeployedEngine : public ::testing::Test {
protected:
    void SetUp() override {
        engine.folder = QString::fromStdWString(m_temp.path().wstring());
        m_style = QApplication::style()->name();
        m_palette = QApplication::palette();
    }
    void TearDown() override {
        qApp->setStyleSheet(QString());
        QApplication::setStyle(QStyleFactory::create(m_style));
        QApplication::setPalette(m_palette);
    }
    fs::path enginePath() const { return m_temp.path() / L"SkinH_EL.dll"; }

    TemporaryFolder m_temp{L"引擎 "};
    SkinEngine engine;  // in m_temp, called through its own entry
    QString m_style;
    QPalette m_palette;
};

TEST_F(DeployedEngine, IsWrittenHiddenOnceAndAnExistingFileIsLeftAlone) {
    deploySkinEngine(engine);
    EXPECT_EQ(readBytes(enginePath()), engineImage());
    // Wine reports every file as an archive; Windows reports exactly what was set.
    EXPECT_EQ(attributesOf(enginePath()) & ~DWORD{FILE_ATTRIBUTE_ARCHIVE}, DWORD{FILE_ATTRIBUTE_HIDDEN})
        << "hidden, and nothing else";
    EXPECT_EQ(entries(m_temp.path()), std::set<std::wstring>{L"SkinH_EL.dll"})
        << "no .hidden list and no temporary file on Windows";

    // A visible, different file of that name: not replaced, not hidden, not touched.
    SetFileAttributesW(enginePath().c_str(), FILE_ATTRIBUTE_NORMAL);
    writeBytes(enginePath(), Bytes{'M', 'Z'});
    FILETIME before;
    const HANDLE file = CreateFileW(enginePath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    GetFileTime(file, nullptr, nullptr, &before);
    CloseHandle(file);
    Sleep(20);
    deploySkinEngine(engine);
    EXPECT_EQ(readBytes(enginePath()), (Bytes{'M', 'Z'}));
    EXPECT_FALSE(attributesOf(enginePath()) & FILE_ATTRIBUTE_HIDDEN);
    FILETIME after;
    const HANDLE again = CreateFileW(enginePath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
    GetFileTime(again, nullptr, nullptr, &after);
    CloseHandle(again);
    EXPECT_EQ(CompareFileTime(&before, &after), 0);
}

TEST_F(DeployedEngine, TheWrittenEngineDressesTheProgramThroughItsQt) {
    ASSERT_TRUE(qApp->styleSheet().isEmpty());
    applySkin(9, engine);
    EXPECT_FALSE(qApp->styleSheet().isEmpty());
    EXPECT_NE(QApplication::palette(), m_palette);
}

// Only the file in the program's folder is ever loaded: one in the current folder, where a library
// search would look first, is not taken when the program's folder cannot hold the engine; nor is a
// damaged file in the program's folder.
TEST_F(DeployedEngine, IsLoadedByItsFullPathOnly) {
    const fs::path elsewhere = m_temp.path() / L"current";
    fs::create_directories(elsewhere);
    fs::copy_file(fs::path(SKIN_ENGINE_PATH), elsewhere / L"SkinH_EL.dll");
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(elsewhere.c_str()));
    engine.folder = QString::fromStdWString((m_temp.path() / L"no such folder").wstring());
    applySkin(9, engine);
    EXPECT_TRUE(qApp->styleSheet().isEmpty());

    engine.folder = QString::fromStdWString(m_temp.path().wstring());
    const Bytes image = engineImage();
    writeBytes(enginePath(), Bytes(image.begin(), image.begin() + 4096));
    applySkin(9, engine);
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
    SetCurrentDirectoryW(previous);
}

// The engine library offers SkinH_AttachRes under its plain name and nothing else, and needs no
// DLL of ours or of Qt: it imports from the system only.
TEST(SkinEngineLibrary, ExportsTheOneEntryAndImportsOnlySystemLibraries) {
    const Bytes file = readBytes(SKIN_ENGINE_PATH);
    ASSERT_GT(file.size(), 0x200u);
    const HMODULE module = LoadLibraryExW(fs::path(SKIN_ENGINE_PATH).c_str(), nullptr,
                                          DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(module, nullptr);
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
    EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);

    const auto& exportEntry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(exportEntry.VirtualAddress, 0u);
    const auto* exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + exportEntry.VirtualAddress);
    std::vector<std::string> names;
    const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
        names.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
    EXPECT_EQ(names, std::vector<std::string>{"SkinH_AttachRes"});
    EXPECT_EQ(exports->NumberOfFunctions, 1u);

    std::set<std::string> imports;
    const auto& importEntry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + importEntry.VirtualAddress);
         importEntry.VirtualAddress != 0 && d->Name != 0; ++d) {
        std::string name(reinterpret_cast<const char*>(base + d->Name));
        for (char& c : name)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        imports.insert(name);
    }
    for (const std::string& name : imports) {
        EXPECT_TRUE(name == "kernel32.dll" || name == "msvcrt.dll" || name.starts_with("api-ms-win-"))
            << name;
    }
    FreeLibrary(module);
}

}  // namespace
