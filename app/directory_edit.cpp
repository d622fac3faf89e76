/*
 * A line edit and a tool button sit side by side. The button runs browse(), which puts the desktop
 * folder browser up under the stored title and writes the answer into the field.
 */
#include "directory_edit.h"

#include "desktop_services.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

DirectoryEdit::DirectoryEdit(QWidget* parent)
    : QWidget(parent), m_field(new QLineEdit(this)), m_button(new QToolButton(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(m_field, 1);
    layout->addWidget(m_button);
    m_button->setText(QStringLiteral("..."));
    // The field inherits the control's font, so a font set on the control reaches the path too.
    setFocusProxy(m_field);
    connect(m_button, &QToolButton::clicked, this, &DirectoryEdit::browse);
}

QString DirectoryEdit::path() const { return m_field->text(); }

void DirectoryEdit::setPath(const QString& path) { m_field->setText(path); }

void DirectoryEdit::browse() {
    const QString chosen = desktop().browseFolder(this, m_browserTitle);
    // An empty answer is a cancel, so the field keeps its path.
    if (!chosen.isEmpty()) {
        m_field->setText(chosen);
    }
}
