#include "controls.h"

#include <QStatusBar>

namespace {

QLabel* statusPane(QWidget& window, int pane) {
    auto* bar = findControl<QStatusBar>(window, "状态条1");
    if (!bar) {
        return nullptr;
    }
    for (QLabel* label : bar->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        const QVariant index = label->property("statusPane");
        if (index.isValid() && index.toInt() == pane) {
            return label;
        }
    }
    return nullptr;
}

}  // namespace

QString statusText(QWidget& window, int pane) {
    QLabel* label = statusPane(window, pane);
    return label ? label->text() : QString();
}

void setStatusText(QWidget& window, int pane, const QString& text) {
    if (QLabel* label = statusPane(window, pane)) {
        label->setText(text);
        label->repaint();
    }
}

TransparentLabel::TransparentLabel(QWidget* parent) : QLabel(parent) {
    setAutoFillBackground(false);
    setAttribute(Qt::WA_NoSystemBackground);
}
