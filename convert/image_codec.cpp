#include "image_codec.h"

#include "format_table.h"

namespace {

int hexValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

}  // namespace

zimg::ClassId parseClassId(QStringView text) {
    // Digit pairs in text order; the first three groups are stored least significant byte first.
    static constexpr int kDigitPairAt[16] = {1, 3, 5, 7, 10, 12, 15, 17, 20, 22, 25, 27, 29, 31, 33, 35};
    static constexpr int kByteSlot[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

    zimg::ClassId id{};
    if (text.size() != 38 || text[0] != u'{' || text[37] != u'}' || text[9] != u'-' ||
        text[14] != u'-' || text[19] != u'-' || text[24] != u'-')
        return id;
    zimg::ClassId parsed{};
    for (int i = 0; i < 16; ++i) {
        const int high = hexValue(text[kDigitPairAt[i]]);
        const int low = hexValue(text[kDigitPairAt[i] + 1]);
        if (high < 0 || low < 0)
            return id;
        parsed[kByteSlot[i]] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return parsed;
}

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
    QStringView classIdText;
    if (const ImageFormat* format = imageFormat(targetFormat))
        classIdText = QStringView(format->encoderClassIdText);
    const zimg::ClassId encoder = parseClassId(classIdText);

    return zimg::convertImageFile(sourcePath, destinationPath, encoder) == zimg::Status::Ok;
}
