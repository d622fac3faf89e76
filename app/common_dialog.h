// The window's open-file dialog: no widget of its own, a filter and the last chosen file.
#pragma once

#include <QObject>
#include <QString>

class QWidget;

class CommonDialog : public QObject {
    Q_OBJECT
public:
    explicit CommonDialog(QObject* parent = nullptr);

    // "description|patterns", patterns separated by ';'; several entries joined by '|', the first
    // in force when the dialog opens.
    QString filter() const { return m_filter; }
    void setFilter(const QString& filter) { m_filter = filter; }
    // Shows the dialog; true when the user confirmed a file, which fileName() then holds.
    bool open(QWidget* parent);
    QString fileName() const { return m_fileName; }

private:
    QString m_filter;
    QString m_fileName;
};
