// The host's own programs (ImageMagick, exiftool) as independent readers of what the codecs wrote.
// On Linux they are started as usual. The Windows build's tests run under Wine, where a Windows
// process cannot start a Linux program directly: there they are started through Wine's own entry
// for it, with the paths given as the Linux side sees them. On a real Windows there is no such
// entry, the run fails, and the tests that need it skip.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace host_tool {

struct Result {
    int exitCode = -1;  // -1: the program could not be started
    QByteArray out;     // what it wrote to its standard output
    QByteArray err;     // and to its standard error
};

// Runs the program (an absolute path on the host) with the arguments and waits up to a minute.
Result run(const QString& program, const QStringList& arguments);

// A file's path as the host's programs take it: unchanged on Linux, the Unix path under Wine.
QString path(const QString& file);

}  // namespace host_tool
