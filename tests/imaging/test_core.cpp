// The imaging layer's own behaviour: statuses of the flat API, the same-file and atomic-write
// guarantees, the pixel limit, pixel-format conversion and the BMP codec's edge cases.
#include "core/atomic_file.h"
#include "codecs.h"
#include "encoded_bytes.h"
#include "zimg/imaging.h"
#include "core/page_memory.h"
#include "core/pixmap.h"
#include "printers.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using zimg::PixelFormat;
using zimg::Status;

// A missing or unreadable file gives an empty vector rather than an error, because the stream
// fails and the iterator starts at its end; tests that compare contents then fail on the
// comparison itself.
Bytes readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The default output mode truncates, so an existing file is replaced whole, and an empty vector
// leaves a zero-length file, as empty.png needs.
void writeBytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Gives the names of the folder's own entries, sorted and without recursion. Comparing such sets
// before and after an operation shows whether a save left a temporary file or any other stray
// entry behind.
std::set<std::string> folderEntries(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// Builds a pixmap under the default limits and fills it from a flat sample list in the pixmap's
// own memory order. The checks are EXPECTs, so a wrong sample count is reported and the test goes
// on.
zimg::Pixmap makePixmap(std::uint32_t w, std::uint32_t h, PixelFormat format, const Bytes& samples) {
    zimg::Pixmap p;
    EXPECT_EQ(zimg::allocatePixmap(p, w, h, format), Status::Ok);
    EXPECT_EQ(samples.size(), p.byteSize());
    // Copying the smaller of the two sizes keeps the copy inside both buffers even when the size
    // check above has already failed.
    std::memcpy(p.data.get(), samples.data(), std::min(samples.size(), p.byteSize()));
    return p;
}

// Copies exactly byteSize() bytes, so two pixmaps compare equal only when their whole buffers
// match. No row padding is involved, because the stride test below expects stride to equal width
// times bytes per pixel.
Bytes pixmapBytes(const zimg::Pixmap& p) {
    return Bytes(p.data.get(), p.data.get() + p.byteSize());
}

// A 3x2 picture with an odd row length, so that row padding is exercised.
zimg::Pixmap smallPicture() {
    // Eighteen samples: two rows of three Rgb8 pixels, 9 bytes each. A BMP row of 9 bytes is
    // padded to 12 in the file, so the encoded source is 54 header bytes plus 2 × 12 = 78 bytes.
    return makePixmap(3, 2, PixelFormat::Rgb8,
                      {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30, 40, 50, 60, 70, 80, 90});
}

// Each test gets a fresh temporary folder, a started library and source.bmp, written from
// smallPicture by the BMP encoder. Saved BMP files can therefore be compared byte for byte with
// the source.
class Imaging : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp stops the test before its body runs.
        ASSERT_TRUE(m_dir.isValid());
        // The token that startup fills is the one TearDown passes to shutdown. A test that shuts
        // the library down itself must start it again into m_token before it ends.
        ASSERT_EQ(zimg::startup(&m_token), Status::Ok);
        m_source = folder() / "source.bmp";
        writeBytes(m_source, encodeToBytes(smallPicture(), zimg::encodeBmp));
    }
    // Runs even when the body failed, so every test leaves the library's start count as it found
    // it.
    void TearDown() override { zimg::shutdown(m_token); }

    fs::path folder() const { return fs::path(m_dir.path().toStdString()); }

    // Only EXPECTs a successful load and returns whatever pointer the call left. Callers ASSERT
    // that it is non-null before using it and must dispose of it themselves.
    zimg::Image* load(const fs::path& path) {
        zimg::Image* image = nullptr;
        EXPECT_EQ(zimg::loadImageFromFile(path, &image), Status::Ok);
        return image;
    }

    QTemporaryDir m_dir;
    // Starts at zero, a value startup is expected never to hand out, as the shutdown test checks
    // for a second token.
    zimg::Token m_token = 0;
    fs::path m_source;
};

// Walks every enumerator from 0 up to OutOfMemory. This relies on the statuses being numbered
// without gaps with OutOfMemory last, and a set smaller than the count means two statuses share a
// name.
TEST(StatusNames, EveryStatusHasItsOwnName) {
    std::set<std::string> names;
    for (int s = 0; s <= static_cast<int>(Status::OutOfMemory); ++s)
        names.insert(zimg::statusName(static_cast<Status>(s)));
    // For example, if OutOfMemory were 9, ten distinct names would be needed, and a duplicated
    // name would leave nine.
    EXPECT_EQ(names.size(), static_cast<std::size_t>(Status::OutOfMemory) + 1);
    EXPECT_STREQ(zimg::statusName(Status::Ok), "Ok");
}

// Each failing load must report its own status and must set the out-pointer to null, whatever
// value it held before.
TEST_F(Imaging, LoadFailuresLeaveNoImage) {
    writeBytes(folder() / "notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
    writeBytes(folder() / "empty.png", {});
    // The whole 8-byte PNG signature followed by two zero bytes is sniffed as PNG but cannot be
    // decoded, hence CorruptData. empty.png has no signature at all and gets UnknownFormat.
    writeBytes(folder() / "truncated.png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0});
    // Opening a FIFO for reading blocks until a writer appears, so a loader that opened it plainly
    // would hang this test instead of returning FileNotFound.
    ASSERT_EQ(::mkfifo((folder() / "pipe.bmp").c_str(), 0600), 0);
    const struct {
        const char* name;
        Status expected;
    } cases[] = {
        {"missing.bmp", Status::FileNotFound},
        {".", Status::FileNotFound},  // a folder
        {"pipe.bmp", Status::FileNotFound},  // must not wait for a writer
        {"notes.txt", Status::UnknownFormat},
        {"empty.png", Status::UnknownFormat},
        {"truncated.png", Status::CorruptData},
    };
    for (const auto& c : cases) {
        // Starts the out-pointer at a non-null value, the address of m_token, so a failure path
        // that forgets to clear it is caught. The pointer is never dereferenced.
        zimg::Image* image = reinterpret_cast<zimg::Image*>(&m_token);  // must be overwritten
        EXPECT_EQ(zimg::loadImageFromFile(folder() / c.name, &image), c.expected) << c.name;
        EXPECT_EQ(image, nullptr) << c.name;
    }
    // A null out-parameter is refused before any file access.
    EXPECT_EQ(zimg::loadImageFromFile(m_source, nullptr), Status::InvalidArgument);
}

TEST_F(Imaging, LoadsAndDescribesAnImage) {
    // The decoded pixels must equal the pictured samples exactly, so the BMP round trip through
    // SetUp is lossless.
    zimg::Image* image = load(m_source);
    ASSERT_NE(image, nullptr);
    zimg::ImageInfo info;
    ASSERT_EQ(zimg::getImageInfo(image, &info), Status::Ok);
    EXPECT_EQ(info.width, 3u);
    EXPECT_EQ(info.height, 2u);
    EXPECT_FALSE(info.hasAlpha);
    EXPECT_EQ(info.bitsPerChannel, 8);
    EXPECT_EQ(pixmapBytes(*zimg::pixmapOf(image)), pixmapBytes(smallPicture()));
    EXPECT_EQ(zimg::disposeImage(image), Status::Ok);
    // Disposing of or describing a null image is reported as InvalidArgument rather than ignored.
    EXPECT_EQ(zimg::disposeImage(nullptr), Status::InvalidArgument);
    EXPECT_EQ(zimg::getImageInfo(nullptr, &info), Status::InvalidArgument);
}

// Starts are counted. The library keeps working until as many shutdowns as starts have happened,
// and after that load and save report NotStarted without touching the disk.
TEST_F(Imaging, NothingRunsAfterTheLastShutdown) {
    zimg::Image* image = load(m_source);
    ASSERT_NE(image, nullptr);

    // A second start while the fixture's start is still open; it must get a non-zero token of its
    // own.
    zimg::Token second = 0;
    ASSERT_EQ(zimg::startup(&second), Status::Ok);
    EXPECT_NE(second, 0u);
    zimg::shutdown(second);  // one start is still open
    // After one of two starts has been shut down, saving still works.
    EXPECT_EQ(zimg::saveImageToFile(image, folder() / "a.bmp", zimg::kBmpEncoder), Status::Ok);

    // The last open start is closed here, so from now on loads and saves report NotStarted.
    zimg::shutdown(m_token);
    zimg::Image* other = nullptr;
    EXPECT_EQ(zimg::loadImageFromFile(m_source, &other), Status::NotStarted);
    // A refused load still clears the out-pointer.
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(zimg::saveImageToFile(image, folder() / "b.bmp", zimg::kBmpEncoder),
              Status::NotStarted);
    EXPECT_FALSE(fs::exists(folder() / "b.bmp"));
    // Shutting down with an already-used token must be ignored. If it counted, the start below
    // would leave the count unbalanced and the final load would fail.
    zimg::shutdown(m_token);  // a second shutdown must not unbalance a later start
    // An image made before the shutdown can still be disposed of afterwards.
    EXPECT_EQ(zimg::disposeImage(image), Status::Ok);

    // Starting again into m_token gives TearDown's shutdown a start to balance.
    ASSERT_EQ(zimg::startup(&m_token), Status::Ok);  // for TearDown
    EXPECT_EQ(zimg::loadImageFromFile(m_source, &other), Status::Ok);
    zimg::disposeImage(other);
}

#ifdef __GLIBC__
// With the heap tuned as the programs' mains tune it, an image-sized buffer comes from the heap
// and stays there once freed, so the next conversion reuses its pages instead of mapping and
// zeroing fresh ones. (A fresh process without the setting maps such a buffer on its own; one that
// already freed a larger mapping may not, so this can only fail where the setting is missing.)
TEST_F(Imaging, ImageSizedBuffersAreReusedBetweenConversions) {
#if __has_include(<valgrind/valgrind.h>)
    if (RUNNING_ON_VALGRIND) {
        GTEST_SKIP() << "valgrind replaces the allocator, so its settings do not apply";
    }
#endif
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer replaces the allocator, so its settings do not apply";
#endif
    // tuneHeapForConversions is expected to keep a 20 MiB block, 20971520 bytes, inside the heap
    // rather than in a mapping of its own.
    zimg::tuneHeapForConversions();
    constexpr std::size_t kBuffer = std::size_t{20} << 20;
    // In glibc, hblkhd counts the bytes held in separately mapped blocks; if it stays the same
    // across the malloc, the buffer came from the heap.
    const std::size_t mappedBefore = mallinfo2().hblkhd;
    // The volatile pointer and the write keep the compiler from removing the malloc and free pair,
    // and the write also makes the buffer really used.
    auto* volatile buffer = static_cast<char*>(std::malloc(kBuffer));
    ASSERT_NE(buffer, nullptr);
    buffer[0] = 1;
    EXPECT_EQ(mallinfo2().hblkhd, mappedBefore) << "the buffer was mapped on its own";
    std::free(buffer);
    // fordblks counts free bytes still held by the heap. At least 20 MiB free after the free means
    // the block stayed in the heap instead of being trimmed back to the system.
    EXPECT_GE(mallinfo2().fordblks, kBuffer) << "the freed buffer went back to the system";
}
#endif

// Whole images and files: every size gives writable memory up to its last byte, a freed large
// block is handed to the next conversion of the same size instead of being mapped afresh, and
// kept blocks do not pile up beside larger new ones.
TEST(PageMemory, BlocksAreWholeAndLargeOnesAreKept) {
    // The sizes cover zero, one, both sides of 256 KiB and a size 3 bytes past a whole number of
    // pages, so rounding up to whole pages is exercised at each edge.
    for (const std::size_t bytes : {std::size_t{0}, std::size_t{1}, (std::size_t{256} << 10) - 1,
                                    std::size_t{256} << 10, (std::size_t{5} << 20) + 3}) {
        zimg::PageBuffer block = zimg::allocatePages(bytes);
        ASSERT_NE(block, nullptr) << bytes;
        // For a zero-byte request one byte is still written, so even an empty block must give a
        // pointer with at least one writable byte.
        std::memset(block.get(), 0xA5, std::max<std::size_t>(bytes, 1));
        // Reading the last requested byte back checks that the block reaches the full requested
        // length.
        EXPECT_EQ(block[std::max<std::size_t>(bytes, 1) - 1], 0xA5);
    }
#if defined(__linux__)
    // 3 MiB, that is 3145728 bytes, the size of the image-sized block whose reuse is tested below.
    constexpr std::size_t kImage = std::size_t{3} << 20;
    zimg::PageBuffer first = zimg::allocatePages(kImage);
    ASSERT_NE(first, nullptr);
    const std::uint8_t* address = first.get();
    // The block is filled with a marker before it is released. A fresh anonymous mapping reads as
    // zeros, so the marker in the next block proves that the same pages came back.
    std::memset(first.get(), 0x5A, kImage);
    first.reset();
    zimg::PageBuffer second = zimg::allocatePages(kImage);
    // A fresh mapping would read as zeros.
    EXPECT_EQ(second.get(), address);
    EXPECT_EQ(second[kImage - 1], 0x5A) << "the freed block was not kept";
    // While the kept block is in use as second, another request of the same size must get
    // different memory.
    zimg::PageBuffer third = zimg::allocatePages(kImage);  // the kept one is taken: a new one
    EXPECT_NE(third.get(), address);

    // A larger request that finds nothing to reuse gives the smaller kept blocks back rather
    // than hold them beside its own.
    std::memset(second.get(), 0x5A, kImage);
    second.reset();
    // 4 × 3 MiB = 12 MiB, which the kept 3 MiB block cannot serve. Per the comment above, this
    // request makes the smaller kept block go back to the system.
    zimg::PageBuffer larger = zimg::allocatePages(4 * kImage);
    ASSERT_NE(larger, nullptr);
    zimg::PageBuffer again = zimg::allocatePages(kImage);
    // A block without the marker at its last byte is fresh memory, so the 3 MiB block released by
    // second was not kept beside the larger one.
    EXPECT_NE(again[kImage - 1], 0x5A) << "the smaller block was still kept";
#endif
}

// Every refused save must return its own status and leave the folder exactly as it was, with no
// temporary file behind.
TEST_F(Imaging, SaveRefusesWhatItCannotDo) {
    zimg::Image* image = load(m_source);
    ASSERT_NE(image, nullptr);
    writeBytes(folder() / "plain-file", {'x'});
    zimg::ClassId almostBmp = zimg::kBmpEncoder;
    // Flips the lowest bit of byte 15, so an id that differs from the BMP encoder's by one bit
    // must still be unknown; only an exact match selects an encoder.
    almostBmp[15] ^= 1;
    const struct {
        const char* what;
        fs::path destination;
        zimg::ClassId encoder;
        Status expected;
    } cases[] = {
        {"zero class id", folder() / "out.bmp", zimg::ClassId{}, Status::UnknownEncoder},
        {"class id off by a bit", folder() / "out.bmp", almostBmp, Status::UnknownEncoder},
        {"missing folder", folder() / "no-such-folder" / "out.bmp", zimg::kBmpEncoder,
         Status::CannotWrite},
        {"folder that is a file", folder() / "plain-file" / "out.bmp", zimg::kBmpEncoder,
         Status::CannotWrite},
        {"destination is a folder", folder(), zimg::kBmpEncoder, Status::CannotWrite},
        {"empty path", fs::path(), zimg::kBmpEncoder, Status::CannotWrite},
    };
    // The entries are taken before any attempt, so a temporary file left by any one of the failed
    // saves shows up in the comparison afterwards.
    const auto before = folderEntries(folder());
    for (const auto& c : cases)
        EXPECT_EQ(zimg::saveImageToFile(image, c.destination, c.encoder), c.expected) << c.what;
    EXPECT_EQ(folderEntries(folder()), before) << "a failed save left something behind";
    // A null image is refused as an argument error, before the destination is looked at.
    EXPECT_EQ(zimg::saveImageToFile(nullptr, folder() / "x.bmp", zimg::kBmpEncoder),
              Status::InvalidArgument);
    zimg::disposeImage(image);
}

// Five spellings of the source's path must all be recognised as the source itself. The hard link
// has its own name and its own canonical path, so only a comparison of the files themselves, not
// of their paths, can refuse it.
TEST_F(Imaging, TheSourceItselfIsNeverOverwrittenHoweverSpelled) {
    const Bytes original = readBytes(m_source);
    fs::create_symlink(m_source, folder() / "link.bmp");
    fs::create_hard_link(m_source, folder() / "hard.bmp");
    fs::create_directory(folder() / "sub");
    const fs::path spellings[] = {
        m_source,
        folder() / "." / "source.bmp",
        folder() / "sub" / ".." / "source.bmp",
        folder() / "link.bmp",
        folder() / "hard.bmp",
    };
    zimg::Image* image = load(m_source);
    ASSERT_NE(image, nullptr);
    for (const fs::path& destination : spellings)
        EXPECT_EQ(zimg::saveImageToFile(image, destination, zimg::kPngEncoder), Status::SameFile)
            << destination;
    zimg::disposeImage(image);

    // The source's bytes are unchanged, the symlink is still a link, and the folder gains no new
    // entries, not even a temporary file.
    EXPECT_EQ(readBytes(m_source), original);
    EXPECT_TRUE(fs::is_symlink(folder() / "link.bmp"));
    EXPECT_EQ(folderEntries(folder()),
              (std::set<std::string>{"source.bmp", "link.bmp", "hard.bmp", "sub"}));
}

// The existing file is replaced with exactly the new bytes. Its permissions are kept, and a
// symlink used to name it is followed and stays a link.
TEST_F(Imaging, SavingOverAnotherFileReplacesItWhole) {
    const fs::path destination = folder() / "existing.bmp";
    // The new file is only 78 bytes, the 54-byte header plus two 12-byte rows, so a write that
    // overwrote the old 10000 bytes in place without truncating would leave a tail and fail the
    // comparison.
    writeBytes(destination, Bytes(10000, 0xAB));  // longer than the new file
    ::chmod(destination.c_str(), 0640);
    fs::create_symlink(destination, folder() / "alias.bmp");

    zimg::Image* image = load(m_source);
    ASSERT_NE(image, nullptr);
    // The save goes through the alias, so the link is followed to existing.bmp rather than being
    // replaced.
    ASSERT_EQ(zimg::saveImageToFile(image, folder() / "alias.bmp", zimg::kBmpEncoder), Status::Ok);
    zimg::disposeImage(image);

    EXPECT_TRUE(fs::is_symlink(folder() / "alias.bmp")) << "the link was replaced, not followed";
    EXPECT_EQ(readBytes(destination), readBytes(m_source));
    struct stat st;
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    // Mode 0640 is expected after the replacement, so the new file must take over the old file's
    // permission bits.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A device, pipe or socket at the destination belongs to someone else; renaming an image over it
// (which root could do, to /dev/null too) would destroy it.
TEST_F(Imaging, OnlyARegularFileIsEverReplaced) {
    // A FIFO, a bound Unix socket, a symlink to the FIFO and, where mknod is allowed, a character
    // device are put in the folder. Saving onto any of them must report CannotWrite and leave it
    // as it was.
    ASSERT_EQ(::mkfifo((folder() / "pipe.png").c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = (folder() / "socket.png").string();
    // sun_path has a fixed size, and a long temporary folder path could not be bound, so the test
    // stops here instead of binding a truncated path.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The link is relative, so it resolves to the FIFO in the same folder; following it must still
    // find a non-regular file.
    fs::create_symlink("pipe.png", folder() / "to-pipe.png");
    std::vector<std::string> names = {"pipe.png", "socket.png", "to-pipe.png"};
    // A device node of our own, the like of /dev/null, where we may make one (as root).
    if (::mknod((folder() / "null.png").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0)
        names.push_back("null.png");

    zimg::Image* image = load(m_source);
    ASSERT_NE(image, nullptr);
    // The snapshot is taken after all the special files exist, so any temporary file left by a
    // refused save differs from it.
    const auto before = folderEntries(folder());
    for (const std::string& name : names)
        EXPECT_EQ(zimg::saveImageToFile(image, folder() / name, zimg::kPngEncoder),
                  Status::CannotWrite)
            << name;
    zimg::disposeImage(image);
    ::close(listener);

    // The folder has the same entries, and each special file still has its own type.
    EXPECT_EQ(folderEntries(folder()), before);
    EXPECT_TRUE(fs::is_fifo(folder() / "pipe.png"));
    EXPECT_TRUE(fs::is_socket(folder() / "socket.png"));
    EXPECT_TRUE(fs::is_symlink(folder() / "to-pipe.png"));
    if (names.back() == "null.png") {
        EXPECT_TRUE(fs::is_character_file(folder() / "null.png"));
    }
}

// A read-only file is refused, as on Windows, though the folder would let a rename replace it:
// nothing is encoded, and the file and the folder stay as they were. Root may write into any
// file, so a file no one may write is read-only to root too.
TEST(AtomicFile, AReadOnlyFileIsNeverReplaced) {
    // Modes with no owner write bit are refused, 0200 (write without read) is accepted, and every
    // refused case must leave the callback uncalled, the old bytes in place and no temporary file.
    QTemporaryDir dir;
    const fs::path folder(dir.path().toStdString());
    const Bytes old = {'o', 'l', 'd'};
    const struct {
        ::mode_t mode;
        Status expected;
    } cases[] = {
        {0444, Status::CannotWrite}, {0400, Status::CannotWrite}, {0000, Status::CannotWrite},
        {0200, Status::Ok},          {0644, Status::Ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::oct << c.mode);
        const fs::path destination = folder / "existing.png";
        // Each case starts from a fresh file, because writeBytes could not open a file left at
        // mode 0000 by a previous case.
        fs::remove(destination);
        writeBytes(destination, old);
        ASSERT_EQ(::chmod(destination.c_str(), c.mode), 0);
        // Set only inside the writer callback, so it shows whether encoding started. A refused
        // destination must be rejected before any encoding.
        bool encoded = false;
        EXPECT_EQ(zimg::writeFileAtomically(destination,
                                            [&](std::FILE* f) {
                                                encoded = true;
                                                std::fputs("new", f);
                                                return Status::Ok;
                                            }),
                  c.expected);
        EXPECT_EQ(encoded, c.expected == Status::Ok);
        ::chmod(destination.c_str(), 0600);
        const Bytes expected = c.expected == Status::Ok ? Bytes{'n', 'e', 'w'} : old;
        EXPECT_EQ(readBytes(destination), expected);
        EXPECT_EQ(folderEntries(folder), std::set<std::string>{"existing.png"});
    }

    // A file that another user owns and only that user may write, in a folder where everyone may
    // write: only root can set that up, and a child that became another user tries it.
    if (::geteuid() != 0)
        return;
    // QTemporaryDir's folder is opened up to 0755 so that a child running as another user can
    // reach the shared folder inside it.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    const fs::path shared = folder / "shared";
    fs::create_directory(shared);
    // Mode 0777 lets the other user create files and rename inside shared, so only the file's own
    // permissions can stop the replacement.
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    writeBytes(shared / "theirs.png", old);
    // theirs.png belongs to root and only root may write it; the folder alone would still let the
    // child rename a file over it.
    ASSERT_EQ(::chmod((shared / "theirs.png").c_str(), 0644), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is changed first, because after setuid a process without root can no longer
        // change its group. Exit code 100 means the switch failed, so the parent can tell that
        // apart from a wrong result.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(100);
        const auto write = [](std::FILE* f) {
            std::fputs("new", f);
            return Status::Ok;
        };
        // The foreign file must be refused, while a new file of the child's own in the same folder
        // must be written.
        const bool refused = zimg::writeFileAtomically(shared / "theirs.png", write) == Status::CannotWrite;
        const bool ownWritten = zimg::writeFileAtomically(shared / "mine.png", write) == Status::Ok;
        ::_exit(refused && ownWritten ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus));
    // The exit code carries the child's verdict: 0 means both checks held, 1 that one failed, 100
    // that it never became another user.
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "100: the child could not become another user";
    EXPECT_EQ(readBytes(shared / "theirs.png"), old);
    // Only theirs.png and the child's own mine.png are in the folder, so the refused write left no
    // temporary file.
    EXPECT_EQ(folderEntries(shared), (std::set<std::string>{"theirs.png", "mine.png"}));
}

// A link is written through to its target, made where it does not exist yet; a loop is refused.
TEST_F(Imaging, LinksAreWrittenThroughToTheirTarget) {
    fs::create_directory(folder() / "sub");
    // chain.bmp points to dangling.bmp, which points to sub/new.bmp, which does not exist yet.
    // loop-a.bmp and loop-b.bmp point at each other.
    fs::create_symlink("sub/new.bmp", folder() / "dangling.bmp");
    fs::create_symlink("dangling.bmp", folder() / "chain.bmp");
    fs::create_symlink("loop-b.bmp", folder() / "loop-a.bmp");
    fs::create_symlink("loop-a.bmp", folder() / "loop-b.bmp");

    zimg::Image* image = load(m_source);
    ASSERT_NE(image, nullptr);
    // Saving through the chain must follow both links and create the file at sub/new.bmp.
    EXPECT_EQ(zimg::saveImageToFile(image, folder() / "chain.bmp", zimg::kBmpEncoder), Status::Ok);
    // The loop never reaches a target, so the save is refused instead of following it forever or
    // replacing a link.
    EXPECT_EQ(zimg::saveImageToFile(image, folder() / "loop-a.bmp", zimg::kBmpEncoder),
              Status::CannotWrite);
    zimg::disposeImage(image);

    // Both links stay links, the image lands at the final target, and neither folder gains a
    // temporary file.
    EXPECT_TRUE(fs::is_symlink(folder() / "chain.bmp"));
    EXPECT_TRUE(fs::is_symlink(folder() / "dangling.bmp"));
    EXPECT_EQ(readBytes(folder() / "sub" / "new.bmp"), readBytes(m_source));
    EXPECT_EQ(folderEntries(folder() / "sub"), std::set<std::string>{"new.bmp"});
    EXPECT_EQ(folderEntries(folder()),
              (std::set<std::string>{"source.bmp", "sub", "dangling.bmp", "chain.bmp",
                                     "loop-a.bmp", "loop-b.bmp"}));
}

TEST_F(Imaging, ChineseNamesWork) {
    // u8 literals give fs::path UTF-8 text, so these names reach the system as UTF-8 bytes; the
    // folder name also contains a space.
    const fs::path chinese = folder() / fs::path(u8"图片 文件夹");
    fs::create_directory(chinese);
    fs::copy_file(m_source, chinese / fs::path(u8"源图.bmp"));
    zimg::Image* image = load(chinese / fs::path(u8"源图.bmp"));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(zimg::saveImageToFile(image, chinese / fs::path(u8"结果.bmp"), zimg::kBmpEncoder),
              Status::Ok);
    zimg::disposeImage(image);
    // The saved copy matches the source byte for byte, so loading and saving under non-ASCII names
    // changed neither the pixels nor the encoding.
    EXPECT_EQ(readBytes(chinese / fs::path(u8"结果.bmp")), readBytes(m_source));
}

// The atomic writer on its own, with writers that fail in the ways an encoder can.
TEST(AtomicFile, FailedWritesLeaveTheDestinationAndNoTemporaryFile) {
    // Each writer fails in a different way. The writer's own status must be returned, the
    // destination must keep its old bytes, and the temporary file must be gone.
    QTemporaryDir dir;
    const fs::path folder(dir.path().toStdString());
    const fs::path destination = folder / "kept.png";
    const Bytes original = {'o', 'l', 'd'};
    writeBytes(destination, original);

    const struct {
        const char* what;
        zimg::StreamWriter writer;
        Status expected;
    } cases[] = {
        {"encoder reports corrupt input",
         [](std::FILE* f) {
             std::fputs("half an image", f);
             // The status the encoder reports is passed through unchanged, even though it has
             // already written part of the data.
             return Status::CorruptData;
         },
         Status::CorruptData},
        {"encoder runs out of memory", [](std::FILE*) { return Status::OutOfMemory; },
         Status::OutOfMemory},
        {"stream error behind the encoder's back",
         [](std::FILE* f) {
             // The stream's file turns into a full disk.
             const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
             // Only EXPECT is used, because ASSERT cannot return from a lambda that must return a
             // Status.
             EXPECT_GE(full, 0);
             ::dup2(full, fileno(f));
             ::close(full);
             std::fputs("data", f);
             return Status::Ok;
         },
         Status::CannotWrite},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zimg::writeFileAtomically(destination, c.writer), c.expected) << c.what;
        // All three cases reuse the same destination, so the old bytes must survive each failure
        // in turn.
        EXPECT_EQ(readBytes(destination), original) << c.what;
        EXPECT_EQ(folderEntries(folder), std::set<std::string>{"kept.png"}) << c.what;
    }
}

// Each write first clears the folder of the temporary files that killed writes left, whatever
// their destination: only files of that form, and only those no live writer holds.
TEST(AtomicFile, AWriteSweepsEveryLeftoverOfItsFolderThatNoWriterHolds) {
    // Of the names set up below, only mine and other are leftovers that the sweep may remove. held
    // is locked; lookalike has no 16 lowercase hex digits; notHidden lacks the leading dot;
    // aFolder is a directory; aLink is a symlink.
    QTemporaryDir dir;
    const fs::path folder(dir.path().toStdString());
    // The temporary form is a dot, the destination name, a dot, 16 lowercase hex digits, and the
    // temporary-file suffix.
    const std::string mine = ".out.bmp.0123456789abcdef.zelvo-part";
    // A leftover for another destination, with a space in its name; the sweep takes it too,
    // because only the form counts.
    const std::string other = ".other picture.tiff.fedcba9876543210.zelvo-part";
    const std::string held = ".held.png.00112233445566aa.zelvo-part";
    const std::string lookalike = ".out.bmp.not-random.zelvo-part";
    const std::string notHidden = "out.bmp.0123456789abcdef.zelvo-part";
    const std::string aFolder = ".sub.png.0123456789abcdef.zelvo-part";
    const std::string aLink = ".link.png.0123456789abcdef.zelvo-part";
    for (const auto& name : {mine, other, held, lookalike, notHidden})
        writeBytes(folder / name, {'x'});
    fs::create_directory(folder / aFolder);
    // The link points at other, which the sweep deletes; the dangling link must still be kept,
    // because only regular files are swept.
    fs::create_symlink(other, folder / aLink);
    // A writer in this process still at work on its file: it holds its lock on a descriptor of
    // its own, as a writer in another program does.
    const int holder = ::open((folder / held).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // An exclusive flock on a descriptor of its own marks held as in use, the same way a writer in
    // another program would hold it.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);

    // Returns a writer that puts the given text into the stream and reports success, so each write
    // can be told apart by its contents.
    const auto write = [](const char* text) {
        return [text](std::FILE* f) {
            std::fputs(text, f);
            return Status::Ok;
        };
    };
    ASSERT_EQ(zimg::writeFileAtomically(folder / "new.png", write("new")), Status::Ok);
    EXPECT_EQ(readBytes(folder / "new.png"), (Bytes{'n', 'e', 'w'}));
    // mine and other are gone, and every other entry remains, the held file among them.
    EXPECT_EQ(folderEntries(folder),
              (std::set<std::string>{"new.png", held, lookalike, notHidden, aFolder, aLink}));
    EXPECT_TRUE(fs::is_directory(folder / aFolder));

    // Its writer killed, the held one goes with the next write into the folder.
    ::close(holder);
    // With no lock left on it, held now has the form of a leftover and is swept by this next write
    // into the folder.
    ASSERT_EQ(zimg::writeFileAtomically(folder / "newer.png", write("newer")), Status::Ok);
    EXPECT_EQ(folderEntries(folder), (std::set<std::string>{"new.png", "newer.png", lookalike,
                                                            notHidden, aFolder, aLink}));
}

// Two programs save into one folder at once. The one that starts second sweeps the folder for
// leftovers, and must leave alone the temporary file that the other is still writing, whether it
// is for the same destination or another.
TEST(AtomicFile, AWriterInAnotherProcessKeepsItsTemporaryFile) {
    // In one round the quick writer saves to the slow writer's destination, in the other to a
    // different file. In both, its sweep must spare the slow writer's temporary file.
    for (const char* quickName : {"shared.png", "other.png"}) {
        SCOPED_TRACE(quickName);
        QTemporaryDir dir;
        const fs::path folder(dir.path().toStdString());
        const fs::path destination = folder / "shared.png";
        // started tells the parent that the child is inside its writer with the temporary file
        // open; proceed lets the child finish.
        int started[2], proceed[2];
        ASSERT_EQ(::pipe(started), 0);
        ASSERT_EQ(::pipe(proceed), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child's writer signals and then blocks, so the parent's whole write, sweep
            // included, runs while the child's temporary file is still open.
            const Status status = zimg::writeFileAtomically(destination, [&](std::FILE* f) {
                std::fputs("from the slow one", f);
                char go = 0;
                // The results of write and read are not checked; the read only blocks until the
                // parent writes to proceed.
                [[maybe_unused]] auto n = ::write(started[1], &go, 1);
                n = ::read(proceed[0], &go, 1);
                return Status::Ok;
            });
            ::_exit(static_cast<int>(status));
        }
        char signal = 0;
        // Blocking here until the child's byte arrives guarantees that the child's temporary file
        // exists before the quick write sweeps the folder.
        ASSERT_EQ(::read(started[0], &signal, 1), 1);
        EXPECT_EQ(zimg::writeFileAtomically(folder / quickName,
                                            [](std::FILE* f) {
                                                std::fputs("from the quick one", f);
                                                return Status::Ok;
                                            }),
                  Status::Ok);
        ASSERT_EQ(::write(proceed[1], &signal, 1), 1);
        int wstatus = 0;
        ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
        ASSERT_TRUE(WIFEXITED(wstatus));
        EXPECT_EQ(static_cast<Status>(WEXITSTATUS(wstatus)), Status::Ok)
            << "the slow writer lost its temporary file";
        // The slow writer finishes last, so its rename wins and the destination holds its text;
        // std::end minus one drops the literal's terminating NUL.
        EXPECT_EQ(readBytes(destination),
                  Bytes(std::begin("from the slow one"), std::end("from the slow one") - 1));
        // Only the destinations remain: one name in the first round, two in the second; no
        // temporary file is left.
        EXPECT_EQ(folderEntries(folder),
                  (std::set<std::string>{"shared.png", fs::path(quickName).string()}));
        for (int fd : {started[0], started[1], proceed[0], proceed[1]})
            ::close(fd);
    }
}

// The temporary file's name must not be what makes a save fail: a destination is written when its
// path has the most bytes the system takes, and when its name does.
TEST(AtomicFile, APathOrNameAsLongAsTheSystemAllowsIsWritten) {
    QTemporaryDir dir;
    const fs::path base(dir.path().toStdString());
    // pathconf gives the folder's limits on whole path length and on a single name's length, so
    // the test adapts to whatever file system holds the temporary folder.
    const std::size_t pathMax = static_cast<std::size_t>(::pathconf(base.c_str(), _PC_PATH_MAX));
    const std::size_t nameMax = static_cast<std::size_t>(::pathconf(base.c_str(), _PC_NAME_MAX));
    // Folders of 200 bytes until a name of at most 240 bytes fills the path up to the limit,
    // its final NUL included.
    fs::path deep = base;
    // The bytes a name may still take: the limit, less one for the NUL, the current length and one
    // separator. For example, with a limit of 4096 and a 20-byte base, each 200-byte folder adds
    // 201 bytes; after 20 folders the path is 4040 bytes long and room is 54.
    auto room = [&] { return pathMax - 1 - deep.string().size() - 1; };
    while (room() > 240) {
        deep /= std::string(200, 'd');
        ASSERT_TRUE(fs::create_directory(deep));
    }
    // A name of exactly room bytes, ending in .png, makes the full path pathMax minus one bytes
    // long, for example 4040 + 1 + 54 = 4095. The temporary file, made beside it, has to fit in
    // the same space.
    const std::string fillingName = std::string(room() - 4, 'f') + ".png";
    for (const fs::path& destination :
         {deep / fillingName, base / (std::string(nameMax - 4, 'n') + ".png")}) {
        EXPECT_EQ(zimg::writeFileAtomically(destination,
                                            [](std::FILE* f) {
                                                std::fputs("image", f);
                                                return Status::Ok;
                                            }),
                  Status::Ok)
            << "path of " << destination.string().size() << " bytes, name of "
            << destination.filename().string().size();
        EXPECT_EQ(readBytes(destination), (Bytes{'i', 'm', 'a', 'g', 'e'}));
    }
}

// A temporary name has the form of a dot, the destination's name, a dot, 16 lowercase hex digits
// and the suffix. The cases check each piece, and then the cut that keeps long names within the
// destination name's length.
TEST(AtomicFile, RecognisesItsTemporaryNames) {
    auto repeat = [](const char* text, int times) {
        std::string all;
        for (int i = 0; i < times; ++i)
            all += text;
        return all;
    };
    // Builds a temporary name from a given name part. The fixed tail adds 28 bytes: a dot, 16 hex
    // digits and an 11-byte suffix, plus one more for the leading dot.
    auto temporary = [](const std::string& namePart) {
        return std::string(1, '.').append(namePart).append(".0123456789abcdef.zelvo-part");
    };
    const struct {
        std::string entry;
        std::string destination;
        bool expected;
    } cases[] = {
        {".a.png.0123456789abcdef.zelvo-part", "a.png", true},
        {".a.png.0123456789abcdef.zelvo-part", "b.png", false},
        {".a.png.0123456789ABCDEF.zelvo-part", "a.png", false},
        {".a.png.0123456789abcde.zelvo-part", "a.png", false},
        {"a.png.0123456789abcdef.zelvo-part", "a.png", false},
        {".a.png.0123456789abcdef.part", "a.png", false},
        // A long name is cut so that the temporary name is no longer, never inside a character.
        {temporary(std::string(221, 'n')), std::string(250, 'n'), true},
        {temporary(std::string(200, 'n')), std::string(250, 'n'), false},
        {temporary(repeat("图", 75)), repeat("图", 85), true},
    };
    for (const auto& c : cases) {
        // Matching a name to its destination is exact: a different name, uppercase hex, 15 digits,
        // a missing dot or a wrong suffix all fail.
        EXPECT_EQ(zimg::isTemporaryFileOf(c.entry, c.destination), c.expected) << c.entry;
        // Whoever's it is, by its form alone.
        if (c.expected) {
            EXPECT_TRUE(zimg::isTemporaryFile(c.entry)) << c.entry;
        }
    }
    // Each of these fails the general check: uppercase hex, an empty name part, no leading dot, an
    // empty name between two dots, an extra letter after the suffix, and a dash where the dot
    // before the hex should be.
    for (const char* notOurs : {".a.png.0123456789ABCDEF.zelvo-part", ".0123456789abcdef.zelvo-part",
                                "a.png.0123456789abcdef.zelvo-part", "..0123456789abcdef.zelvo-part",
                                ".a.png.0123456789abcdef.zelvo-parts", ".a.png-0123456789abcdef.zelvo-part"})
        EXPECT_FALSE(zimg::isTemporaryFile(notOurs)) << notOurs;
}

// A BMP header that claims 100000 x 100000 pixels over four bytes of data.
Bytes hugeClaimBmp() {
    // A 54-byte file header and info header plus 4 data bytes. The claim of 100000 × 100000 pixels
    // at 24 bits would need 3 × 10^10 bytes.
    Bytes b(54 + 4, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    // The fields are little-endian, as BMP requires: the file size, the pixel offset, the 40-byte
    // header size, width, height, one plane and a bit count of 24.
    put32(2, static_cast<std::uint32_t>(b.size()));
    put32(10, 54);
    put32(14, 40);
    put32(18, 100000);
    put32(22, 100000);
    b[26] = 1;
    b[28] = 24;
    return b;
}

// The expected status is TooLarge, not CorruptData, even though four bytes could never hold the
// rows. The pixel limit must therefore be checked before the data length and before any buffer is
// allocated.
TEST_F(Imaging, APixelLimitStopsHugeClaimsBeforeAnyAllocation) {
    writeBytes(folder() / "huge.bmp", hugeClaimBmp());
    zimg::Image* image = nullptr;
    EXPECT_EQ(zimg::loadImageFromFile(folder() / "huge.bmp", &image), Status::TooLarge);
    EXPECT_EQ(image, nullptr);
}

TEST(Pixmap, AllocationChecksLimitsAndOverflow) {
    // Per the case comments, the first field is the pixel limit and the second the byte limit: 100
    // pixels and 500 bytes.
    const zimg::Limits small{100, 500};
    const struct {
        std::uint32_t w, h;
        PixelFormat format;
        zimg::Limits limits;
        Status expected;
    } cases[] = {
        {10, 10, PixelFormat::Rgba8, small, Status::Ok},
        {11, 10, PixelFormat::Gray8, small, Status::TooLarge},        // pixels
        {10, 10, PixelFormat::Rgba16, small, Status::TooLarge},       // bytes
        {0, 10, PixelFormat::Rgb8, small, Status::CorruptData},
        {10, 0, PixelFormat::Rgb8, small, Status::CorruptData},
        {0xFFFFFFFFu, 0xFFFFFFFFu, PixelFormat::Rgba16, {~0ull, ~0ull}, Status::TooLarge},
        {100000, 100000, PixelFormat::Rgb8, {}, Status::TooLarge},
    };
    for (const auto& c : cases) {
        zimg::Pixmap p;
        EXPECT_EQ(zimg::allocatePixmap(p, c.w, c.h, c.format, c.limits), c.expected)
            << c.w << "x" << c.h;
        if (c.expected == Status::Ok) {
            // Rows are packed with no padding, so the stride is exactly width times bytes per
            // pixel.
            EXPECT_EQ(p.stride, std::size_t{c.w} * zimg::bytesPerPixel(c.format));
            EXPECT_NE(p.data, nullptr);
        }
    }
}

// Copies the 16-bit samples in the machine's own byte order. The 16-bit cases below rely on
// pixmaps holding their samples in that order.
std::vector<std::uint8_t> asBytes(std::initializer_list<std::uint16_t> samples) {
    std::vector<std::uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), std::data(samples), bytes.size());
    return bytes;
}

// Each case converts two pixels and compares the raw bytes. Grey is taken by luma: 255 red gives
// 76, 255 green gives 150, 255 blue gives 29, and 76 + 150 + 29 = 255.
TEST(Pixmap, ConvertsBetweenFormats) {
    // Two entries: index 0 is an opaque colour, index 1 a fully clear one, so expanding the
    // palette must keep each entry's alpha.
    const std::vector<zimg::Rgba> palette = {{10, 20, 30, 255}, {40, 50, 60, 0}};
    const struct {
        const char* name;
        PixelFormat from;
        Bytes samples;  // two pixels
        PixelFormat to;
        Bytes expected;
    } cases[] = {
        {"red and green to grey by luma", PixelFormat::Rgb8, {255, 0, 0, 0, 255, 0},
         PixelFormat::Gray8, {76, 150}},
        {"blue and grey to grey", PixelFormat::Rgb8, {0, 0, 255, 77, 77, 77}, PixelFormat::Gray8,
         {29, 77}},
        {"grey to colour", PixelFormat::Gray8, {0, 200}, PixelFormat::Rgb8, {0, 0, 0, 200, 200, 200}},
        {"opaque alpha added", PixelFormat::Rgb8, {1, 2, 3, 4, 5, 6}, PixelFormat::Rgba8,
         {1, 2, 3, 255, 4, 5, 6, 255}},
        {"alpha dropped onto white", PixelFormat::Rgba8, {0, 0, 0, 0, 0, 0, 0, 128},
         PixelFormat::Rgb8, {255, 255, 255, 127, 127, 127}},
        {"opaque pixels keep their colour", PixelFormat::Rgba8, {200, 100, 0, 255, 9, 8, 7, 255},
         PixelFormat::Rgb8, {200, 100, 0, 9, 8, 7}},
        {"grey alpha to colour alpha", PixelFormat::GrayAlpha8, {50, 60, 70, 80},
         PixelFormat::Rgba8, {50, 50, 50, 60, 70, 70, 70, 80}},
        {"widened by 257", PixelFormat::Gray8, {1, 255}, PixelFormat::Gray16, asBytes({257, 65535})},
        {"narrowed with rounding", PixelFormat::Gray16, asBytes({128, 129}), PixelFormat::Gray8,
         {0, 1}},
        {"narrowed exactly", PixelFormat::Gray16, asBytes({128 * 257, 65535}), PixelFormat::Gray8,
         {128, 255}},
        {"deep colour with alpha to grey", PixelFormat::Rgba16,
         asBytes({65535, 0, 0, 65535, 0, 0, 0, 0}), PixelFormat::Gray8, {76, 255}},
        {"palette expanded", PixelFormat::Indexed8, {1, 0}, PixelFormat::Rgba8,
         {40, 50, 60, 0, 10, 20, 30, 255}},
        {"index past the palette is black", PixelFormat::Indexed8, {7, 0}, PixelFormat::Rgb8,
         {0, 0, 0, 10, 20, 30}},
    };
    // Only Indexed8 sources get the palette, and the index 7 case shows that an index past its two
    // entries reads as opaque black.
    for (const auto& c : cases) {
        zimg::Pixmap source = makePixmap(2, 1, c.from, c.samples);
        if (c.from == PixelFormat::Indexed8)
            source.palette = palette;
        zimg::Pixmap out;
        ASSERT_EQ(zimg::convertPixmap(source, c.to, out), Status::Ok) << c.name;
        EXPECT_EQ(out.format, c.to) << c.name;
        EXPECT_EQ(pixmapBytes(out), c.expected) << c.name;
    }
}

// A conversion to the same format copies the palette, the ICC profile and the pixels into a new
// buffer. Converting into the source itself works and keeps the profile, and nothing may be
// converted to Indexed8 from a format without a palette.
TEST(Pixmap, ConversionCopiesColourDataAndRefusesToInventAPalette) {
    zimg::Pixmap source = makePixmap(2, 1, PixelFormat::Indexed8, {0, 1});
    source.palette = {{1, 2, 3, 255}, {4, 5, 6, 255}};
    source.iccProfile = {9, 9, 9};
    zimg::Pixmap copy;
    ASSERT_EQ(zimg::convertPixmap(source, PixelFormat::Indexed8, copy), Status::Ok);
    EXPECT_EQ(copy.palette, source.palette);
    EXPECT_EQ(copy.iccProfile, source.iccProfile);
    EXPECT_EQ(pixmapBytes(copy), pixmapBytes(source));
    EXPECT_NE(copy.data.get(), source.data.get());

    // Source and output are the same object here, so the conversion must finish reading the old
    // indices before it replaces the buffer.
    ASSERT_EQ(zimg::convertPixmap(source, PixelFormat::Rgb8, source), Status::Ok)  // in place
        << "converting into the source itself";
    EXPECT_EQ(pixmapBytes(source), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(source.iccProfile, (Bytes{9, 9, 9}));

    zimg::Pixmap out;
    // The source is now Rgb8 and has no palette to index, so the request is refused rather than
    // inventing one.
    EXPECT_EQ(zimg::convertPixmap(source, PixelFormat::Indexed8, out), Status::InvalidArgument);
    // A default Pixmap has no pixels and is refused as an argument.
    EXPECT_EQ(zimg::convertPixmap(zimg::Pixmap{}, PixelFormat::Rgb8, out), Status::InvalidArgument);
}

// Any alpha below full counts as transparency: 254 of 255, and 65534 of 65535 in 16 bits. For
// indexed pixmaps only palette entries some pixel uses count.
TEST(Pixmap, TransparencyMeansAPixelThatIsNotOpaque) {
    zimg::Pixmap opaque = makePixmap(2, 1, PixelFormat::Rgba8, {1, 2, 3, 255, 4, 5, 6, 255});
    zimg::Pixmap seeThrough = makePixmap(2, 1, PixelFormat::Rgba8, {1, 2, 3, 255, 4, 5, 6, 254});
    zimg::Pixmap deep = makePixmap(1, 1, PixelFormat::GrayAlpha16, asBytes({0, 65534}));
    zimg::Pixmap unusedClear = makePixmap(2, 1, PixelFormat::Indexed8, {0, 0});
    unusedClear.palette = {{0, 0, 0, 255}, {0, 0, 0, 0}};
    zimg::Pixmap usedClear = makePixmap(2, 1, PixelFormat::Indexed8, {0, 1});
    usedClear.palette = unusedClear.palette;
    EXPECT_FALSE(opaque.hasTransparency());
    EXPECT_TRUE(seeThrough.hasTransparency());
    EXPECT_TRUE(deep.hasTransparency());
    // Entry 1 is clear but no pixel uses it, so the image is opaque; usedClear points its second
    // pixel at it.
    EXPECT_FALSE(unusedClear.hasTransparency());
    EXPECT_TRUE(usedClear.hasTransparency());
}

// Each signature must be complete: GIF only as 87a or 89a, TIFF as II with 42 after it or MM with
// 42 before it, JPEG with three bytes, and PNG with all eight.
TEST(Sniff, FindsTheFormatFromTheFirstBytes) {
    const struct {
        const char* name;
        Bytes head;
        zimg::FileFormat expected;
    } cases[] = {
        {"bmp", {'B', 'M', 0, 0}, zimg::FileFormat::Bmp},
        {"jpeg", {0xFF, 0xD8, 0xFF, 0xE0}, zimg::FileFormat::Jpeg},
        {"gif87", {'G', 'I', 'F', '8', '7', 'a'}, zimg::FileFormat::Gif},
        {"gif89", {'G', 'I', 'F', '8', '9', 'a'}, zimg::FileFormat::Gif},
        {"gif88 is no gif", {'G', 'I', 'F', '8', '8', 'a'}, zimg::FileFormat::Unknown},
        {"tiff little-endian", {'I', 'I', 42, 0}, zimg::FileFormat::Tiff},
        {"tiff big-endian", {'M', 'M', 0, 42}, zimg::FileFormat::Tiff},
        {"png", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, zimg::FileFormat::Png},
        {"png mangled by line-ending conversion", {0x89, 'P', 'N', 'G', 0x0A, 0x1A, 0x0A},
         zimg::FileFormat::Unknown},
        {"jpeg cut short", {0xFF, 0xD8}, zimg::FileFormat::Unknown},
        {"empty", {}, zimg::FileFormat::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(zimg::sniffFormat(c.head), c.expected) << c.name;
}

TEST(Sniff, AcceptsAnIconDirectoryOnlyWhenItsCountFits) {
    // Bytes 0 and 1 stay zero, byte 2 holds the type and byte 4 the count. The directory needs 6 +
    // 16 × count bytes, so count 1 needs 22 and count 2 needs 38.
    auto icon = [](std::uint8_t type, std::uint8_t count, std::size_t size) {
        Bytes b(size, 0);
        b[2] = type;
        b[4] = count;
        return b;
    };
    EXPECT_EQ(zimg::sniffFormat(icon(1, 1, 22)), zimg::FileFormat::Ico);
    EXPECT_EQ(zimg::sniffFormat(icon(2, 2, 38)), zimg::FileFormat::Ico);  // cursor
    EXPECT_EQ(zimg::sniffFormat(icon(1, 0, 22)), zimg::FileFormat::Unknown);
    // Three entries need 54 bytes and only 38 are given; a count of zero and a type of 3 are also
    // refused.
    EXPECT_EQ(zimg::sniffFormat(icon(1, 3, 38)), zimg::FileFormat::Unknown);
    EXPECT_EQ(zimg::sniffFormat(icon(3, 1, 22)), zimg::FileFormat::Unknown);
}

// An opaque image is written at 24 bits with a 40-byte header, one with alpha at 32 bits with a
// 108-byte header. Both decode back to the same format and the same bytes.
TEST(Bmp, EncoderWritesTwentyFourBitsOrThirtyTwoWithAlpha) {
    const zimg::Pixmap opaque = smallPicture();
    // Alphas 255, 128 and 0, so the 32-bit round trip has to keep partial and full transparency
    // exactly.
    zimg::Pixmap clear = makePixmap(3, 1, PixelFormat::Rgba8,
                                    {255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 0});
    const struct {
        const char* name;
        const zimg::Pixmap* image;
        std::uint16_t bitCount;
        std::uint32_t headerSize;
        PixelFormat decodedAs;
    } cases[] = {
        {"opaque", &opaque, 24, 40, PixelFormat::Rgb8},
        {"transparent", &clear, 32, 108, PixelFormat::Rgba8},
    };
    for (const auto& c : cases) {
        const Bytes bytes = encodeToBytes(*c.image, zimg::encodeBmp);
        ASSERT_GT(bytes.size(), 54u) << c.name;
        EXPECT_EQ(bytes[0], 'B');
        // The bit count is a little-endian 16-bit field at offset 28; the header size is read only
        // from its low byte at 14, which is enough for 40 and 108.
        EXPECT_EQ(bytes[28] | bytes[29] << 8, c.bitCount) << c.name;
        EXPECT_EQ(bytes[14], c.headerSize) << c.name;
        // The file-size field at offset 2 must equal the real size; three bytes are read, which
        // covers these small files.
        EXPECT_EQ(bytes[2] | bytes[3] << 8 | bytes[4] << 16, static_cast<int>(bytes.size()))
            << c.name;
        zimg::Pixmap decoded;
        ASSERT_EQ(zimg::decodeBmp(bytes, decoded), Status::Ok) << c.name;
        EXPECT_EQ(decoded.format, c.decodedAs) << c.name;
        EXPECT_EQ(pixmapBytes(decoded), pixmapBytes(*c.image)) << c.name;
    }
}

// A 2x1 32-bit BMP with the given header size, compression and masks (R, G, B, A).
Bytes bmp32(std::uint32_t headerSize, std::uint32_t compression,
            std::array<std::uint32_t, 4> masks, const Bytes& pixels) {
    // Builds a 2 × 1 image. A positive height means bottom-up rows, and the pixel offset is set to
    // wherever the headers end, so any masks added after the header are skipped over.
    Bytes b(14 + headerSize, 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(14, headerSize);
    put32(18, 2);
    put32(22, 1);
    b[26] = 1;
    b[28] = 32;
    put32(30, compression);
    // Headers of 56 bytes or more carry the four masks in themselves, starting at offset 54. A
    // 40-byte header with compression 3 is followed by three masks, red, green and blue, and no
    // alpha mask.
    if (headerSize >= 56)
        for (int i = 0; i < 4; ++i)
            put32(54 + 4 * i, masks[i]);
    else if (compression == 3)
        for (int i = 0; i < 3; ++i) {
            b.resize(b.size() + 4);
            put32(b.size() - 4, masks[i]);
        }
    put32(10, static_cast<std::uint32_t>(b.size()));
    b.insert(b.end(), pixels.begin(), pixels.end());
    put32(2, static_cast<std::uint32_t>(b.size()));
    return b;
}

// The fourth byte of a 32-bit pixel is alpha only when the header names an alpha mask. With plain
// compression and alpha all zero it is taken as opaque, but with bit fields an alpha of zero is
// kept as written.
TEST(Bmp, TheFourthByteIsAlphaOnlyWhenAHeaderSaysSo) {
    const std::array<std::uint32_t, 4> argb = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    const std::array<std::uint32_t, 4> rgbOnly = {0xFF0000, 0xFF00, 0xFF, 0};
    // The pixels are stored as B, G, R, A, so the RGBA output starts 3, 2, 1.
    const Bytes halfClear = {1, 2, 3, 128, 4, 5, 6, 255};  // B G R A
    const Bytes allZero = {1, 2, 3, 0, 4, 5, 6, 0};
    const struct {
        const char* name;
        Bytes file;
        Bytes rgba;
    } cases[] = {
        {"plain 32-bit: the byte is padding", bmp32(40, 0, rgbOnly, halfClear),
         {3, 2, 1, 255, 6, 5, 4, 255}},
        {"later header naming the byte as alpha", bmp32(124, 0, argb, halfClear),
         {3, 2, 1, 128, 6, 5, 4, 255}},
        {"named as alpha but all zero: meant opaque", bmp32(124, 0, argb, allZero),
         {3, 2, 1, 255, 6, 5, 4, 255}},
        {"bit fields without alpha", bmp32(40, 3, rgbOnly, halfClear),
         {3, 2, 1, 255, 6, 5, 4, 255}},
        {"bit-field alpha is taken at its word", bmp32(108, 3, argb, allZero),
         {3, 2, 1, 0, 6, 5, 4, 0}},
    };
    for (const auto& c : cases) {
        zimg::Pixmap decoded;
        ASSERT_EQ(zimg::decodeBmp(c.file, decoded), Status::Ok) << c.name;
        zimg::Pixmap rgba;
        ASSERT_EQ(zimg::convertPixmap(decoded, PixelFormat::Rgba8, rgba), Status::Ok);
        EXPECT_EQ(pixmapBytes(rgba), c.rgba) << c.name;
    }
}

// Hand-made RLE images, two rows, with a two-colour palette (black, blue): 8-bit and 4 wide, or
// 4-bit and 3 wide.
Bytes rle(const Bytes& stream, int bits = 8) {
    // Builds a 40-byte header, a two-entry palette and the stream. Palette entries are stored
    // blue, green, red, then a reserved byte, so entry 0 is black and setting byte 58 makes entry
    // 1 blue.
    Bytes b(54 + 8 + stream.size(), 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    put32(10, 54 + 8);
    put32(14, 40);
    // Width 4 for RLE8 or 3 for RLE4, height 2 and bottom-up, so the first row in the stream is
    // the bottom row.
    put32(18, bits == 8 ? 4 : 3);
    put32(22, 2);
    b[26] = 1;
    b[28] = static_cast<std::uint8_t>(bits);
    put32(30, bits == 8 ? 1 : 2);  // RLE8, RLE4
    // The colour count at offset 46 limits the palette to two entries.
    put32(46, 2);
    b[54 + 4] = 0xFF;  // palette entry 1 is blue
    std::copy(stream.begin(), stream.end(), b.begin() + 54 + 8);
    put32(2, static_cast<std::uint32_t>(b.size()));
    return b;
}

// Runs that overrun their row are clipped there, never wrapped into the next row nor written past
// the image; pixels the stream skips are clear; a stream cut off before its end is refused.
TEST(Bmp, RunLengthStreamsAreClippedToTheImageAndRefusedWhenCut) {
    // Per the comment above, a pixel the stream never sets reads as clear, not as palette entry 0,
    // which is black.
    const Bytes blue = {0, 0, 255, 255};
    const Bytes clear = {0, 0, 0, 0};
    const Bytes black = {0, 0, 0, 255};
    auto pixels = [](std::initializer_list<Bytes> ps) {
        Bytes all;
        for (const Bytes& p : ps)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    const struct {
        const char* name;
        Bytes file;
        Status status;
        Bytes expected;  // RGBA, top row first, when decoded
    } cases[] = {
        {"complete", rle({4, 1, 0, 0, 4, 0, 0, 1}), Status::Ok,
         pixels({black, black, black, black, blue, blue, blue, blue})},
        {"run that fills the row exactly", rle({4, 1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 1}), Status::Ok,
         pixels({black, black, black, black, blue, blue, blue, blue})},
        {"no end marker after the last row", rle({4, 1, 0, 0, 4, 0, 0, 0}), Status::Ok,
         pixels({black, black, black, black, blue, blue, blue, blue})},
        {"run longer than the row", rle({6, 1, 0, 0, 0, 1}), Status::Ok,
         pixels({clear, clear, clear, clear, blue, blue, blue, blue})},
        {"runs far past the row last in memory", rle({4, 0, 255, 1, 255, 1, 0, 1}), Status::Ok,
         pixels({clear, clear, clear, clear, black, black, black, black})},
        {"run past the row after a delta", rle({0, 2, 3, 0, 2, 1, 0, 1}), Status::Ok,
         pixels({clear, clear, clear, clear, clear, clear, clear, blue})},
        {"literal run past the row", rle({0, 6, 1, 1, 1, 1, 1, 1, 0, 1}), Status::Ok,
         pixels({clear, clear, clear, clear, blue, blue, blue, blue})},
        // The common 4-bit case: a writer that fills whole bytes, one pixel past an odd width.
        {"4-bit runs one pixel past the row", rle({4, 0x10, 0, 0, 4, 0x01, 0, 1}, 4), Status::Ok,
         pixels({black, blue, black, blue, black, blue})},
        {"delta past the bottom ends it", rle({1, 1, 0, 2, 0, 200, 4, 1}), Status::Ok,
         pixels({clear, clear, clear, clear, blue, clear, clear, clear})},
        {"early end of the bitmap", rle({4, 1, 0, 1}), Status::Ok,
         pixels({clear, clear, clear, clear, blue, blue, blue, blue})},
        {"stream cut mid-literal", rle({0, 4, 1}), Status::CorruptData, {}},
        {"stream cut after a row", rle({4, 1, 0, 0}), Status::CorruptData, {}},
        {"stream cut in a delta", rle({4, 1, 0, 2, 1}), Status::CorruptData, {}},
    };
    for (const auto& c : cases) {
        zimg::Pixmap decoded;
        ASSERT_EQ(zimg::decodeBmp(c.file, decoded), c.status) << c.name;
        if (c.status != Status::Ok)
            continue;
        zimg::Pixmap rgba;
        ASSERT_EQ(zimg::convertPixmap(decoded, PixelFormat::Rgba8, rgba), Status::Ok);
        EXPECT_EQ(pixmapBytes(rgba), c.expected) << c.name;
    }
}

TEST(Bmp, HeadersAreCheckedAgainstTheData) {
    const Bytes good = encodeToBytes(smallPicture(), zimg::encodeBmp);
    // Returns a copy of the good file with one little-endian field of the given width overwritten,
    // so each case breaks exactly one field.
    auto with = [&](std::size_t at, std::uint32_t value, std::size_t width = 4) {
        Bytes b = good;
        for (std::size_t i = 0; i < width; ++i)
            b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return b;
    };
    Bytes shortened = good;
    // The good file has 78 bytes; 70 leave the second 12-byte row incomplete.
    shortened.resize(good.size() - 8);
    const struct {
        const char* name;
        Bytes bytes;
        Status expected;
    } cases[] = {
        {"pixel offset past the end", with(10, 100000), Status::CorruptData},
        {"header size past the end", with(14, 5000), Status::CorruptData},
        {"negative width", with(18, 0xFFFFFFFDu), Status::CorruptData},
        {"zero height", with(22, 0), Status::CorruptData},
        {"rows missing", shortened, Status::CorruptData},
        {"odd bit count", with(28, 7, 2), Status::CorruptData},
        {"embedded png", with(30, 5), Status::UnknownFormat},
    };
    for (const auto& c : cases) {
        zimg::Pixmap out;
        EXPECT_EQ(zimg::decodeBmp(c.bytes, out), c.expected) << c.name;
    }
    zimg::Pixmap out;
    // The unmodified file must still decode, so each failure above comes from its own change.
    EXPECT_EQ(zimg::decodeBmp(good, out), Status::Ok);
}

// An icon's bitmap: a BMP without its file header, twice as tall, followed by the AND mask;
// here the mask clears the top-left pixel.
Bytes iconBitmap(std::uint32_t size) {
    // Sample values i × 7, cut to eight bits, give every pixel distinct bytes.
    Bytes samples(std::size_t{size} * size * 3);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes bmp = encodeToBytes(makePixmap(size, size, PixelFormat::Rgb8, samples), zimg::encodeBmp);
    // Dropping the 14-byte file header leaves the info header at the start, so the height field
    // moves from offset 22 to offset 8.
    Bytes dib(bmp.begin() + 14, bmp.end());
    // An icon's height counts the colour rows and the mask rows together, so it is doubled; only
    // the low byte is written, enough for the sizes used here.
    dib[8] = static_cast<std::uint8_t>(size * 2);
    // Mask rows have one bit per pixel, padded to four bytes: for any size up to 32 that is 4
    // bytes per row.
    const std::size_t maskRow = (size + 31) / 32 * 4;
    for (std::uint32_t r = 0; r < size; ++r) {
        Bytes row(maskRow, 0);
        if (r == size - 1)  // bottom-up: the last mask row is the top row
            row[0] = 0x80;
        dib.insert(dib.end(), row.begin(), row.end());
    }
    return dib;
}

struct IconEntry {
    Bytes bitmap;
    // When set, the entry points to this offset, though its bitmap is still appended, so later
    // entries' offsets count its bytes.
    std::uint32_t offsetOverride = 0;  // non-zero: point the entry somewhere else
};

// Writes the 6-byte directory header, one 16-byte entry per image with its size at bytes 8 to 11
// and its offset at 12 to 15, and then the bitmaps in order. The width and height bytes stay zero,
// so sizes can only be learned from the bitmaps.
Bytes iconFile(std::uint16_t type, const std::vector<IconEntry>& entries) {
    Bytes file = {0, 0, static_cast<std::uint8_t>(type), 0, static_cast<std::uint8_t>(entries.size()), 0};
    // The first bitmap starts right after the directory: 6 + 16 × 3 = 54 for three entries.
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
    Bytes data;
    for (const IconEntry& e : entries) {
        Bytes entry(16, 0);
        const std::uint32_t size = static_cast<std::uint32_t>(e.bitmap.size());
        const std::uint32_t at = e.offsetOverride ? e.offsetOverride : offset + static_cast<std::uint32_t>(data.size());
        for (int i = 0; i < 4; ++i) {
            entry[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
            entry[12 + i] = static_cast<std::uint8_t>(at >> (8 * i));
        }
        file.insert(file.end(), entry.begin(), entry.end());
        data.insert(data.end(), e.bitmap.begin(), e.bitmap.end());
    }
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

// The decoder takes the largest image it can read, judged from the bitmaps because every entry's
// size bytes are zero. It skips entries whose offset lies past the end, and applies the mask: the
// top-left pixel is clear, its neighbour and the bottom row opaque.
TEST(Ico, PicksTheLargestUsableImageAndAppliesItsMask) {
    const struct {
        const char* name;
        Bytes file;
        Status expected;
        std::uint32_t size;
    } cases[] = {
        {"one image", iconFile(1, {{iconBitmap(4)}}), Status::Ok, 4},
        {"largest of several", iconFile(1, {{iconBitmap(2)}, {iconBitmap(5)}, {iconBitmap(3)}}),
         Status::Ok, 5},
        {"cursor", iconFile(2, {{iconBitmap(3)}}), Status::Ok, 3},
        {"entry pointing past the end is passed over",
         iconFile(1, {{iconBitmap(6), 100000}, {iconBitmap(2)}}), Status::Ok, 2},
        {"nothing usable", iconFile(1, {{iconBitmap(6), 100000}}), Status::CorruptData, 0},
    };
    for (const auto& c : cases) {
        zimg::Pixmap decoded;
        ASSERT_EQ(zimg::decodeIco(c.file, decoded), c.expected) << c.name;
        if (c.expected != Status::Ok)
            continue;
        EXPECT_EQ(decoded.width, c.size) << c.name;
        EXPECT_EQ(decoded.height, c.size) << c.name;
        zimg::Pixmap rgba;
        ASSERT_EQ(zimg::convertPixmap(decoded, PixelFormat::Rgba8, rgba), Status::Ok);
        // In an Rgba8 row, byte 3 is the first pixel's alpha and byte 7 the second's; row 0 is the
        // top row, where the mask clears the left pixel.
        EXPECT_EQ(rgba.row(0)[3], 0) << c.name << ": the masked pixel";
        EXPECT_EQ(rgba.row(0)[7], 255) << c.name << ": its neighbour";
        EXPECT_EQ(rgba.row(c.size - 1)[3], 255) << c.name << ": the bottom row";
    }
}

}  // namespace
