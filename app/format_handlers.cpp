#include "format_handlers.h"

#include "controls.h"
#include "image_codec.h"
#include "program_state.h"

void selectTargetFormat(QWidget& window, std::int32_t targetFormat) {
    const std::optional<TargetFormatRow> row = targetFormatRow(targetFormat);
    if (!row) {
        return;
    }
    if (auto* label = findControl<QLabel>(window, "透明标签1_扩展名")) {
        label->setText(QString::fromUtf16(row->extension));
    }
    program::targetFormat = row->index;
}
