// The imaging layer's Windows-only paths, run under Wine by scripts/windows.sh --test: file names
// in UTF-16 whatever the ANSI code page, one file however its name is spelled, and replacing a
// file the Windows way, paths longer than the old limit of 260 characters, links followed at
// such paths, and shares named \\server\share.
#include <gtest/gtest.h>

#include "windows_test_files.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codecs.h"
#include "zimg/imaging.h"
#include "zimg/long_path.h"

namespace fs = std::filesystem;
using zimg::Status;
using namespace wintest;

namespace {

// A 2 x 2 24-bit BMP: blue, green / red, white.
Bytes smallBmp() {
    Bytes b = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,
               1, 0, 24, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0x13, 0x0B, 0, 0, 0x13, 0x0B, 0, 0, 0, 0, 0, 0,
               0, 0, 0, 0};
    const Bytes rows = {0, 0, 255, 255, 255, 255, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0};
    b.insert(b.end(), rows.begin(), rows.end());
    return b;
}

class Imaging : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(zimg::startup(&m_token), Status::Ok); }
    void TearDown() override { zimg::shutdown(m_token); }

    static zimg::Image* load(const fs::path& path) {
        zimg::Image* image = nullptr;
        EXPECT_EQ(zimg::loadImageFromFile(path, &image), Status::Ok) << path;
        return image;
    }

    zimg::Token m_token = 0;
};

// Names outside code page 936 as well as Chinese ones: they must reach the file system unchanged,
// whatever the system's ANSI code page is (Wine's is 1252 here).
TEST_F(Imaging, WideNamesAreKeptFromSourceToEveryTarget) {
    TemporaryFolder temp(L"图片 Überprüfung ✓ ");
    const fs::path folder = temp.path() / L"子文件夹 ½";
    fs::create_directories(folder);
    const fs::path source = folder / L"照片 № 1.bmp";
    writeBytes(source, smallBmp());

    zimg::Image* image = load(source);
    ASSERT_NE(image, nullptr);
    const struct {
        const zimg::ClassId* encoder;
        const wchar_t* name;
    } targets[] = {{&zimg::kBmpEncoder, L"转换 ✓.bmp"}, {&zimg::kJpegEncoder, L"转换 ✓.jpg"},
                   {&zimg::kGifEncoder, L"转换 ✓.gif"}, {&zimg::kTiffEncoder, L"转换 ✓.tiff"},
                   {&zimg::kPngEncoder, L"转换 ✓.png"}};
    std::set<std::wstring> expected = {source.filename().wstring()};
    for (const auto& target : targets) {
        SCOPED_TRACE(fs::path(target.name).string());
        EXPECT_EQ(zimg::saveImageToFile(image, folder / target.name, *target.encoder), Status::Ok);
        expected.insert(target.name);
        zimg::Image* again = load(folder / target.name);
        zimg::ImageInfo info;
        ASSERT_EQ(zimg::getImageInfo(again, &info), Status::Ok);
        EXPECT_EQ(info.width, 2u);
        EXPECT_EQ(info.height, 2u);
        zimg::disposeImage(again);
    }
    zimg::disposeImage(image);
    EXPECT_EQ(entries(folder), expected) << "no temporary file may be left behind";
}

// Volume serial and file index name the file; no spelling of its name may get past them.
TEST_F(Imaging, TheSourceIsNeverOverwrittenHoweverItsNameIsSpelled) {
    TemporaryFolder temp(L"same file ");
    const fs::path folder = temp.path();
    const fs::path source = folder / L"Source Picture.bmp";
    writeBytes(source, smallBmp());
    ASSERT_TRUE(CreateHardLinkW((folder / L"hard link.bmp").c_str(), source.c_str(), nullptr));

    std::vector<fs::path> spellings = {
        folder / L"SOURCE PICTURE.BMP",
        fs::path(folder.wstring() + L"/Source Picture.bmp"),
        fs::path(folder.wstring() + L"\\.\\sub\\..\\Source Picture.bmp"),
        fs::path(L"\\\\?\\" + fs::absolute(source).wstring()),
        folder / L"hard link.bmp",
    };
    wchar_t shortName[MAX_PATH];
    const DWORD length = GetShortPathNameW(source.c_str(), shortName, MAX_PATH);
    if (length > 0 && length < MAX_PATH && fs::path(shortName) != source)
        spellings.emplace_back(shortName);  // 8.3 names exist only where the volume makes them
    fs::create_directories(folder / L"sub");

    zimg::Image* image = load(source);
    ASSERT_NE(image, nullptr);
    for (const fs::path& destination : spellings) {
        EXPECT_EQ(zimg::saveImageToFile(image, destination, zimg::kPngEncoder), Status::SameFile)
            << destination;
    }
    zimg::disposeImage(image);
    EXPECT_EQ(readBytes(source), smallBmp());
    EXPECT_EQ(entries(folder), (std::set<std::wstring>{L"Source Picture.bmp", L"hard link.bmp", L"sub"}));
}

TEST_F(Imaging, ReplacingAFileKeepsItsAttributesOrLeavesItAlone) {
    TemporaryFolder temp(L"replace ");
    const fs::path folder = temp.path();
    const fs::path source = folder / L"source.bmp";
    writeBytes(source, smallBmp());
    zimg::Image* image = load(source);
    ASSERT_NE(image, nullptr);
    const Bytes old(5000, 0xAB);  // longer than the new file

    // A hidden file is replaced whole and stays hidden, as it would if written into; named here
    // relative to the current drive ("\\folder\\name"), a form ReplaceFileW does not always take.
    const fs::path hidden = folder / L"hidden.bmp";
    writeBytes(hidden, old);
    SetFileAttributesW(hidden.c_str(), FILE_ATTRIBUTE_HIDDEN);
    wchar_t previous[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, previous);
    SetCurrentDirectoryW(folder.c_str());
    const fs::path onThisDrive = fs::absolute(hidden).wstring().substr(2);
    EXPECT_EQ(zimg::saveImageToFile(image, onThisDrive, zimg::kBmpEncoder), Status::Ok);
    SetCurrentDirectoryW(previous);
    EXPECT_EQ(readBytes(hidden), smallBmp());
    EXPECT_TRUE(attributesOf(hidden) & FILE_ATTRIBUTE_HIDDEN);

    // What cannot be written into is not replaced either: a read-only file, a folder, a file
    // another program holds open without sharing.
    const fs::path readOnly = folder / L"read-only.bmp";
    writeBytes(readOnly, old);
    SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY);
    const fs::path directory = folder / L"folder.bmp";
    fs::create_directory(directory);
    const fs::path held = folder / L"held.bmp";
    writeBytes(held, old);
    const HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    for (const fs::path& destination : {readOnly, directory, held}) {
        EXPECT_EQ(zimg::saveImageToFile(image, destination, zimg::kBmpEncoder), Status::CannotWrite)
            << destination;
    }
    CloseHandle(holder);
    zimg::disposeImage(image);
    EXPECT_EQ(readBytes(readOnly), old);
    EXPECT_EQ(readBytes(held), old);
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_EQ(entries(folder), (std::set<std::wstring>{L"source.bmp", L"hidden.bmp",
                                                       L"read-only.bmp", L"folder.bmp", L"held.bmp"}))
        << "no temporary file may be left behind";
}

// Every path is made full as the system makes it and put in the extended form; the system's
// prefixed forms are left as they are.
TEST(ExtendedPath, NamesTheSameFileAsThePathGiven) {
    wchar_t current[MAX_PATH + 1];
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH + 1, current), 0u);
    const std::wstring here = current;  // "X:\\folder", not a drive's top
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {L"C:/pictures/./old/../new/a.bmp", L"\\\\?\\C:\\pictures\\new\\a.bmp"},
        {L"C:\\pictures\\a.bmp. . ", L"\\\\?\\C:\\pictures\\a.bmp"},
        {L"\\\\server\\share\\a.bmp", L"\\\\?\\UNC\\server\\share\\a.bmp"},
        {L"//server/share/old/../a.bmp", L"\\\\?\\UNC\\server\\share\\a.bmp"},
        {L"pictures\\a.bmp", L"\\\\?\\" + here + L"\\pictures\\a.bmp"},
        {L"\\pictures\\a.bmp", L"\\\\?\\" + here.substr(0, 2) + L"\\pictures\\a.bmp"},
        {L"\\\\?\\C:\\a\\..\\b", L"\\\\?\\C:\\a\\..\\b"},
        {L"\\\\.\\pipe\\a", L"\\\\.\\pipe\\a"},
    };
    for (const auto& [path, extended] : cases)
        EXPECT_EQ(zimg::extendedPath(path).native(), extended) << path;
}

// A picture deep in a tree, its path far over 260 characters, is read and written beside itself;
// and a short name in a folder just under the limit is written, though its temporary name goes
// over it.
TEST_F(Imaging, PathsLongerThanTheOldLimitAreReadAndWritten) {
    TemporaryFolder temp(L"long path ");
    const fs::path top = fs::absolute(temp.path());
    const fs::path staged = top / L"source.bmp";
    writeBytes(staged, smallBmp());

    std::vector<fs::path> made;  // removed at the end, deepest first: the helpers stop at 260
    fs::path deep = top;
    while (deep.native().size() < 400) {
        deep /= std::wstring(40, L'd');
        ASSERT_TRUE(CreateDirectoryW(zimg::extendedPath(deep).c_str(), nullptr)) << deep;
        made.push_back(deep);
    }
    const std::size_t shortLength = 250 - top.native().size() - 1 - std::wstring(L"\\a.png").size();
    const fs::path nearLimit = top / std::wstring(shortLength, L'n');
    ASSERT_TRUE(CreateDirectoryW(zimg::extendedPath(nearLimit).c_str(), nullptr));
    made.push_back(nearLimit);

    const fs::path source = deep / L"source.bmp";
    ASSERT_TRUE(MoveFileW(zimg::extendedPath(staged).c_str(), zimg::extendedPath(source).c_str()));
    zimg::Image* image = load(source);
    ASSERT_NE(image, nullptr);
    const fs::path copy = deep / L"copy.png";
    EXPECT_EQ(zimg::saveImageToFile(image, copy, zimg::kPngEncoder), Status::Ok);
    EXPECT_EQ(zimg::saveImageToFile(image, copy, zimg::kPngEncoder), Status::Ok) << "replaced";
    EXPECT_EQ(zimg::saveImageToFile(image, nearLimit / L"a.png", zimg::kPngEncoder), Status::Ok);
    zimg::disposeImage(image);

    for (const fs::path& written : {copy, nearLimit / L"a.png"}) {
        zimg::Image* back = load(written);
        EXPECT_NE(back, nullptr) << written;
        if (back)
            zimg::disposeImage(back);
    }
    EXPECT_EQ(entries(nearLimit), (std::set<std::wstring>{L"a.png"}));
    for (const fs::path& file : {source, copy, nearLimit / L"a.png"})
        DeleteFileW(zimg::extendedPath(file).c_str());
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder)
        EXPECT_TRUE(RemoveDirectoryW(zimg::extendedPath(*folder).c_str()))
            << *folder << " holds more than was written";
}

// The names in a folder, listed by the system, at any length of path.
std::set<std::wstring> longEntries(const fs::path& folder) {
    std::set<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileExW((zimg::extendedPath(folder) / L"*").c_str(),
                                           FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (std::wstring_view(found.cFileName) != L"." && std::wstring_view(found.cFileName) != L"..")
            names.insert(found.cFileName);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

bool isLink(const fs::path& path) {
    const DWORD attributes = GetFileAttributesW(zimg::extendedPath(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool makeLink(const fs::path& link, const wchar_t* target) {
    constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    CreateSymbolicLinkW(zimg::extendedPath(link).c_str(), target, kUnprivileged);
    return isLink(link);
}

// A symbolic link at a destination whose path is past 260 characters is written through to its
// target, an existing one or one made where the link points, and stays a link; a link to the
// source is the source.
TEST_F(Imaging, ALinkAtALongDestinationIsFollowed) {
    TemporaryFolder temp(L"long link ");
    const fs::path top = fs::absolute(temp.path());
    if (!makeLink(top / L"probe.png", L"nothing.png"))
        GTEST_SKIP() << "this system makes no symbolic links here (Windows without the right to, "
                        "or a Wine whose CreateSymbolicLinkW does nothing)";
    DeleteFileW((top / L"probe.png").c_str());
    const fs::path staged = top / L"source.bmp";
    writeBytes(staged, smallBmp());

    std::vector<fs::path> made;  // removed at the end, deepest first: the helpers stop at 260
    fs::path deep = top;
    while (deep.native().size() < 300) {
        deep /= std::wstring(40, L'k');
        ASSERT_TRUE(CreateDirectoryW(zimg::extendedPath(deep).c_str(), nullptr)) << deep;
        made.push_back(deep);
    }
    const fs::path source = deep / L"source.bmp";
    ASSERT_TRUE(MoveFileW(zimg::extendedPath(staged).c_str(), zimg::extendedPath(source).c_str()));
    zimg::Image* image = load(source);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(zimg::saveImageToFile(image, deep / L"target.png", zimg::kPngEncoder), Status::Ok);
    ASSERT_TRUE(makeLink(deep / L"link.png", L"target.png"));
    ASSERT_TRUE(makeLink(deep / L"dangling.png", L"new.png"));
    ASSERT_TRUE(makeLink(deep / L"to-source.bmp", L"source.bmp"));

    EXPECT_EQ(zimg::saveImageToFile(image, deep / L"link.png", zimg::kBmpEncoder), Status::Ok);
    EXPECT_EQ(zimg::saveImageToFile(image, deep / L"dangling.png", zimg::kBmpEncoder), Status::Ok);
    EXPECT_EQ(zimg::saveImageToFile(image, deep / L"to-source.bmp", zimg::kPngEncoder),
              Status::SameFile);
    zimg::disposeImage(image);

    for (const wchar_t* name : {L"link.png", L"dangling.png", L"to-source.bmp"})
        EXPECT_TRUE(isLink(deep / name)) << "the link was replaced, not followed: " << fs::path(name);
    for (const wchar_t* written : {L"target.png", L"new.png"})
        EXPECT_EQ(readBytes(zimg::extendedPath(deep / written)), smallBmp()) << fs::path(written);
    EXPECT_EQ(readBytes(zimg::extendedPath(source)), smallBmp());
    const std::set<std::wstring> names = {L"source.bmp", L"target.png", L"link.png",
                                          L"dangling.png", L"new.png", L"to-source.bmp"};
    EXPECT_EQ(longEntries(deep), names) << "no temporary file may be left behind";
    for (const std::wstring& name : names)
        DeleteFileW(zimg::extendedPath(deep / name).c_str());
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder)
        EXPECT_TRUE(RemoveDirectoryW(zimg::extendedPath(*folder).c_str()))
            << *folder << " holds more than was written";
}

// A share named \\server\share: every target is written there, replaced and read back, a
// conversion streams there, and the source named through the share is still the source.
// scripts/windows.sh --test serves one under Wine (its dosdevices/unc links) and names it in
// ZELVO_UNC_SHARE.
TEST_F(Imaging, ASaveToAShareWorksEndToEnd) {
    const wchar_t* share = _wgetenv(L"ZELVO_UNC_SHARE");
    if (!share || !*share)
        GTEST_SKIP() << "no share named in ZELVO_UNC_SHARE";
    const fs::path folder =
        fs::path(share) / (L"unc test " + std::to_wstring(GetCurrentProcessId()));
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << folder;
    const fs::path source = folder / L"source.bmp";
    writeBytes(source, smallBmp());
    zimg::Image* image = load(source);
    ASSERT_NE(image, nullptr);
    const struct {
        const zimg::ClassId* encoder;
        const wchar_t* name;
    } targets[] = {{&zimg::kBmpEncoder, L"out.bmp"}, {&zimg::kJpegEncoder, L"out.jpg"},
                   {&zimg::kGifEncoder, L"out.gif"}, {&zimg::kTiffEncoder, L"out.tiff"},
                   {&zimg::kPngEncoder, L"out.png"}};
    std::set<std::wstring> expected = {L"source.bmp", L"converted.png"};
    for (const auto& target : targets) {
        SCOPED_TRACE(fs::path(target.name).string());
        EXPECT_EQ(zimg::saveImageToFile(image, folder / target.name, *target.encoder), Status::Ok);
        EXPECT_EQ(zimg::saveImageToFile(image, folder / target.name, *target.encoder), Status::Ok)
            << "replaced";
        expected.insert(target.name);
        zimg::Image* again = load(folder / target.name);
        zimg::ImageInfo info;
        ASSERT_EQ(zimg::getImageInfo(again, &info), Status::Ok);
        EXPECT_EQ(info.width, 2u);
        zimg::disposeImage(again);
    }
    EXPECT_EQ(zimg::convertImageFile(source, folder / L"converted.png", zimg::kPngEncoder),
              Status::Ok);
    EXPECT_EQ(zimg::saveImageToFile(image, fs::path(folder.wstring() + L"/SOURCE.BMP"),
                                    zimg::kPngEncoder),
              Status::SameFile);
    zimg::disposeImage(image);
    EXPECT_EQ(readBytes(source), smallBmp());
    EXPECT_EQ(entries(folder), expected) << "no temporary file may be left behind";
    for (const std::wstring& name : expected)
        DeleteFileW((folder / name).c_str());
    EXPECT_TRUE(RemoveDirectoryW(folder.c_str()));
}

}  // namespace
