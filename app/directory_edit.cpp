#include "directory_edit.h"

#include <QLineEdit>
#include <QToolButton>

DirectoryEdit::DirectoryEdit(QWidget* parent)
    : QWidget(parent), m_field(new QLineEdit(this)), m_button(new QToolButton(this)) {}

QString DirectoryEdit::path() const { return {}; }
void DirectoryEdit::setPath(const QString&) {}
void DirectoryEdit::browse() {}
