// What the start command and the folder batch read from the window, and the one thing the batch
// writes there. The window implements it over its own controls; every read returns the value of
// that moment, so a setting changed while a batch runs applies from the next file on.
#pragma once

#include <QString>

#include <cstdint>

// The two naming rules of the folder batch, as the window offers them.
enum class NamingRule { None = -1, SourceName = 0, ByOrder = 1 };

class ConversionPanel {
public:
    virtual ~ConversionPanel() = default;

    // False once the window is gone (it may close while a batch lets it handle input); every
    // read then gives an empty value.
    virtual bool isOpen() const = 0;

    // The mode option: true for one file, false for the folder batch.
    virtual bool singleFileMode() const = 0;
    // The single-file panel's fields, as typed.
    virtual QString sourceFile() const = 0;
    virtual QString destinationFolder() const = 0;
    virtual QString fileName() const = 0;
    // The target format the format buttons chose: the index of a row of the format table. The
    // outputs are encoded in it and end in its extension.
    virtual std::int32_t targetFormat() const = 0;

    // The folder panel.
    virtual QString sourceFolder() const = 0;
    virtual QString batchDestination() const = 0;
    virtual NamingRule namingRule() const = 0;
    // Whether the source format of that index (a row of the format table) is ticked.
    virtual bool sourceFormatTicked(std::int32_t formatIndex) const = 0;
    virtual bool searchSubfolders() const = 0;
    // Shows text in the status line and paints it at once: the batch takes input only once per
    // folder, and the line must still follow every file.
    virtual void showStatus(const QString& text) = 0;
};
