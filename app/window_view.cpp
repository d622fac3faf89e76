/*
 * Gives the commands read and write access to the window's controls. Each method first tests the
 * guarded pointer to the window, which becomes null once the window is destroyed; from then on
 * getters fall back to empty text, false, 0 or NamingRule::None, and setters do nothing. Values
 * come straight from the controls the window built, except the target format, which is read from
 * the window, and the naming rule, which is mapped from the combo box's row.
 */
#include "window_view.h"

#include "common_dialog.h"
#include "directory_edit.h"
#include "main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

WindowView::WindowView(MainWindow& window) : m_window(&window) {}

bool WindowView::isOpen() const {
    return !m_window.isNull();
}

bool WindowView::singleFileMode() const {
    return m_window && m_window->controls().singleFileMode->isChecked();
}

QString WindowView::sourceFile() const {
    return m_window ? m_window->controls().sourceFile->text() : QString();
}

QString WindowView::destinationFolder() const {
    return m_window ? m_window->controls().destinationFolder->text() : QString();
}

QString WindowView::fileName() const {
    return m_window ? m_window->controls().fileName->text() : QString();
}

std::int32_t WindowView::targetFormat() const {
    return m_window ? m_window->targetFormat() : 0;
}

QString WindowView::sourceFolder() const {
    return m_window ? m_window->controls().sourceFolder->path() : QString();
}

QString WindowView::batchDestination() const {
    return m_window ? m_window->controls().batchDestination->path() : QString();
}

// Row -1 means no row is chosen and gives None, row 0 gives SourceName, and any later row, for
// example 1 or 2, gives ByOrder.
NamingRule WindowView::namingRule() const {
    if (!m_window) {
        return NamingRule::None;
    }
    switch (m_window->controls().namingRule->currentIndex()) {
    case -1:
        return NamingRule::None;
    case 0:
        return NamingRule::SourceName;
    default:
        return NamingRule::ByOrder;
    }
}

// A linear search of the index and box pairs in which the first match decides. An index that has
// no check box, or a closed window, reads as unticked.
bool WindowView::sourceFormatTicked(std::int32_t formatIndex) const {
    if (!m_window) {
        return false;
    }
    for (const auto& [index, box] : m_window->controls().sourceFormats) {
        if (index == formatIndex) {
            return box->isChecked();
        }
    }
    return false;
}

bool WindowView::searchSubfolders() const {
    return m_window && m_window->controls().searchSubfolders->isChecked();
}

void WindowView::showStatus(const QString& text) {
    if (m_window) {
        QLabel* pane = m_window->controls().statusPane;
        pane->setText(text);
        // repaint paints the label at once instead of queueing a paint, so the text can appear
        // while a running command keeps the event loop busy.
        pane->repaint();
    }
}

// Converts the guarded pointer, so the result is null once the window is gone.
QWidget* WindowView::dialogParent() {
    return m_window;
}

// Gives nullopt when the window is gone, when it has no open dialog, or when open() reports false;
// otherwise gives the dialog's chosen file name.
std::optional<QString> WindowView::chooseSourceFile() {
    CommonDialog* dialog = m_window ? m_window->controls().openDialog : nullptr;
    if (!dialog || !dialog->open(m_window)) {
        return std::nullopt;
    }
    return dialog->fileName();
}

void WindowView::setSourceFile(const QString& path) {
    if (m_window) {
        m_window->controls().sourceFile->setText(path);
    }
}

void WindowView::setFileName(const QString& name) {
    if (m_window) {
        m_window->controls().fileName->setText(name);
    }
}

void WindowView::setDestinationFolder(const QString& folder) {
    if (m_window) {
        m_window->controls().destinationFolder->setText(folder);
    }
}
