/*
 * Applies a clicked target format to the extension label and program::targetFormat through the
 * format table.
 */
#include "format_handlers.h"

#include "format_table.h"

#include <QLabel>

void selectTargetFormat(const WindowControls& controls, std::int32_t targetFormat) {
    const ImageFormat* format = imageFormat(targetFormat);
    if (!format) {
        return;
    }
    controls.extension->setText(QString::fromLatin1(format->extension));
    program::targetFormat = format->index;
}
