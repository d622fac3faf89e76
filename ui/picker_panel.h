// What the two pickers of the single-file panel need of the window: its open-file dialog, the
// three fields they fill, and the window to own the dialogs.
#pragma once

#include <QString>

#include <optional>

class QWidget;

class PickerPanel {
public:
    virtual ~PickerPanel() = default;

    // The window, as owner of the dialogs.
    virtual QWidget* dialogParent() = 0;
    // Runs the window's open-file dialog; the chosen file, or nothing when cancelled.
    virtual std::optional<QString> chooseSourceFile() = 0;
    virtual void setSourceFile(const QString& path) = 0;
    virtual void setFileName(const QString& name) = 0;
    virtual void setDestinationFolder(const QString& folder) = 0;
};
