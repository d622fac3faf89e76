#include "host_tool.h"

#ifdef _WIN32
#include <windows.h>

#include <QFile>
#include <QTemporaryFile>
#include <string>
#include <vector>

namespace host_tool {

namespace {

// Wine's exports for this: ntdll starts a Unix program (argv as UTF-8, waiting gives its exit
// status), kernel32 maps a Windows path to the Unix one (allocated on the process heap).
using SpawnFunction = LONG (*)(char* const argv[], int wait);
using UnixNameFunction = char* (*)(const wchar_t* windowsPath);

template <typename Function>
Function wineExport(const wchar_t* module, const char* name) {
    const HMODULE handle = GetModuleHandleW(module);
    return handle
               ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(handle, name)))
               : nullptr;
}

}  // namespace

QString path(const QString& file) {
    const auto unixName = wineExport<UnixNameFunction>(L"kernel32.dll", "wine_get_unix_file_name");
    if (!unixName)
        return file;
    const std::wstring wide =
        QString(file).replace(QLatin1Char('/'), QLatin1Char('\\')).toStdWString();
    char* name = unixName(wide.c_str());
    if (!name)
        return file;
    const QString result = QString::fromUtf8(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

Result run(const QString& program, const QStringList& arguments) {
    const auto spawn = wineExport<SpawnFunction>(L"ntdll.dll", "__wine_unix_spawnvp");
    if (!spawn)
        return {};
    // The Unix program writes to Wine's own standard output and error, not to pipes of this
    // process, so a shell sends them into files this process then reads.
    QTemporaryFile output, errors;
    if (!output.open() || !errors.open())
        return {};
    output.close();
    errors.close();
    std::vector<QByteArray> words = {"/bin/sh",
                                     "-c",
                                     R"(out=$1 err=$2; shift 2; exec "$@" >"$out" 2>"$err")",
                                     "sh",
                                     path(output.fileName()).toUtf8(),
                                     path(errors.fileName()).toUtf8(),
                                     program.toUtf8()};
    for (const QString& argument : arguments)
        words.push_back(argument.toUtf8());
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    Result result;
    result.exitCode = static_cast<int>(spawn(argv.data(), 1));
    if (!output.open() || !errors.open())
        return {};
    result.out = output.readAll();
    result.err = errors.readAll();
    return result;
}

}  // namespace host_tool

#else
#include <QProcess>

namespace host_tool {

QString path(const QString& file) {
    return file;
}

Result run(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return {};
    return {process.exitCode(), process.readAllStandardOutput(), process.readAllStandardError()};
}

}  // namespace host_tool
#endif
