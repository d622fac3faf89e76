// The window as the commands see it: what they read and write, through the controls the window
// keeps. A view only points at its window, so a copy made for one command stays safe to use when
// the window closes under a running batch: it then reads empty values and writes nothing.
#pragma once

#include "conversion_panel.h"
#include "picker_panel.h"

#include <QPointer>

class MainWindow;

class WindowView final : public ConversionPanel, public PickerPanel {
public:
    explicit WindowView(MainWindow& window);

    bool isOpen() const override;
    bool singleFileMode() const override;
    QString sourceFile() const override;
    QString destinationFolder() const override;
    QString fileName() const override;
    std::int32_t targetFormat() const override;
    QString sourceFolder() const override;
    QString batchDestination() const override;
    NamingRule namingRule() const override;
    bool sourceFormatTicked(std::int32_t formatIndex) const override;
    bool searchSubfolders() const override;
    void showStatus(const QString& text) override;

    QWidget* dialogParent() override;
    std::optional<QString> chooseSourceFile() override;
    void setSourceFile(const QString& path) override;
    void setFileName(const QString& name) override;
    void setDestinationFolder(const QString& folder) override;

private:
    QPointer<MainWindow> m_window;
};
