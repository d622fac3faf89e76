// A folder field with its own browse button. The button opens the folder browser under the
// stored title; the chosen folder shows in the field.
#pragma once

#include <QWidget>

class QLineEdit;
class QToolButton;

class DirectoryEdit : public QWidget {
    Q_OBJECT
public:
    explicit DirectoryEdit(QWidget* parent = nullptr);

    QString path() const;  // empty when no folder was chosen
    void setPath(const QString& path);
    QString browserTitle() const { return m_browserTitle; }
    void setBrowserTitle(const QString& title) { m_browserTitle = title; }
    // Runs the folder browser as the button does; cancel keeps the field.
    void browse();

private:
    QLineEdit* const m_field;
    QToolButton* const m_button;
    QString m_browserTitle;
};
