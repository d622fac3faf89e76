// The benchmark's folder converter, run as run.py runs it: the names it gives its outputs, names
// that are not valid text, and the rule that an output never replaces one of its sources.
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <filesystem>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;

const QString kConverter = QStringLiteral(ZELVO_BINARY_DIR "/bin/zelvo-bench-convert");

// A small picture whose width tells later which source an output was made from.
void makeImage(const fs::path& path, int width) {
    QImage image(width, 2, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    // Saved under a plain name and renamed, since the name may not be valid text.
    const fs::path plain = path.parent_path() / "plain.bmp";
    ASSERT_TRUE(image.save(QString::fromStdString(plain.string()), "BMP"));
    fs::rename(plain, path);
}

// File name (bytes) -> width of the picture in it, 0 when it is no picture.
std::map<std::string, int> pictures(const fs::path& folder) {
    std::map<std::string, int> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const fs::path plain = folder / "probe.tmp";
        fs::copy_file(entry.path(), plain);
        found[entry.path().filename().string()] =
            QImage(QString::fromStdString(plain.string())).width();
        fs::remove(plain);
    }
    return found;
}

struct Outcome {
    int exitCode;
    std::map<std::string, std::string> status;  // source name -> ok / failed
};

Outcome convert(const fs::path& input, const fs::path& output) {
    QProcess process;
    process.start(kConverter, {QString::fromStdString(input.string()), QStringLiteral("5"),
                               QString::fromStdString(output.string())});
    EXPECT_TRUE(process.waitForFinished(60000));
    Outcome run{process.exitCode(), {}};
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() == 5) {
            run.status[fs::path(fields[0].toStdString()).filename().string()] =
                fields[1].toStdString();
        }
    }
    return run;
}

TEST(BenchConvert, NamesOutputsUpToTheLastDotWhateverTheBytes) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path in = dir.filePath(QStringLiteral("in")).toStdString();
    const fs::path out = dir.filePath(QStringLiteral("out")).toStdString();
    fs::create_directories(in);
    makeImage(in / "IMG.2024.01.bmp", 1);
    makeImage(in / "IMG.2024.02.bmp", 2);
    makeImage(in / ".hid.bmp", 3);
    makeImage(in / "caf\xe9.bmp", 4);

    const Outcome run = convert(in, out);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.status, (std::map<std::string, std::string>{{".hid.bmp", "ok"},
                                                               {"IMG.2024.01.bmp", "ok"},
                                                               {"IMG.2024.02.bmp", "ok"},
                                                               {"caf\xe9.bmp", "ok"}}));
    EXPECT_EQ(pictures(out), (std::map<std::string, int>{{".hid.png", 3},
                                                          {"IMG.2024.01.png", 1},
                                                          {"IMG.2024.02.png", 2},
                                                          {"caf\xe9.png", 4}}));
    // QTemporaryDir cannot remove a name that is not UTF-8; the file system's own call can.
    fs::remove_all(dir.path().toStdString());
}

// Converting a folder into itself: a.bmp -> a.png would replace the source a.png, so that one
// conversion fails, the others go on, and every source keeps its picture.
TEST(BenchConvert, AnOutputNeverReplacesASource) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path folder = dir.path().toStdString();
    makeImage(folder / "a.bmp", 1);
    makeImage(folder / "a.png", 2);
    makeImage(folder / "b.bmp", 3);

    const Outcome run = convert(folder, folder);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.status, (std::map<std::string, std::string>{
                              {"a.bmp", "failed"}, {"a.png", "failed"}, {"b.bmp", "ok"}}));
    EXPECT_EQ(pictures(folder),
              (std::map<std::string, int>{{"a.bmp", 1}, {"a.png", 2}, {"b.bmp", 3}, {"b.png", 3}}));
}

}  // namespace
