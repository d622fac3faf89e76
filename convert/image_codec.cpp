#include "image_codec.h"

#include "format_table.h"

std::filesystem::path widenText(const QString& text) {
    // A program text ends at its first NUL; a path cut there, rather than a path the file system
    // would cut silently somewhere else.
    const qsizetype nul = text.indexOf(QChar(u'\0'));
    const QString whole = nul < 0 ? text : text.left(nul);
#ifdef _WIN32
    return std::filesystem::path(whole.toStdWString());
#else
    // The native form is bytes; Qt's own file functions encode names as UTF-8, and so do we.
    return std::filesystem::path(whole.toStdString());
#endif
}

void startImaging() {
    zimg::Token token = 0;
    zimg::startup(&token);
    program::imagingToken = token;
}

void stopImaging() {
    zimg::shutdown(program::imagingToken);
    program::imagingToken = 0;
}

bool convertFile(const QString& sourcePath, const QString& destinationPath,
                 std::int32_t targetFormat) {
    return convertFile(widenText(sourcePath), widenText(destinationPath), targetFormat);
}

bool convertFile(const std::filesystem::path& sourcePath,
                 const std::filesystem::path& destinationPath, std::int32_t targetFormat) {
    // A value that names no target, like a target the imaging layer cannot write, gets sixteen
    // zero bytes, which name no encoder: the save fails and nothing is written.
    const ImageFormat* format = imageFormat(targetFormat);
    const zimg::ClassId* encoder = format ? format->encoder() : nullptr;
    const zimg::ClassId none{};
    return zimg::convertImageFile(sourcePath, destinationPath, encoder ? *encoder : none) ==
           zimg::Status::Ok;
}
