#include "skin_look.h"

#include <QApplication>
#include <QColor>
#include <QLinearGradient>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QThread>

namespace {

// Tokens in braces are theme keys. Nothing here sets `color` on QLabel or QLineEdit, nor any font:
// the window gives some labels and edits colours of their own, and those must survive every skin.
constexpr char kSheetTemplate[] = R"(
QGroupBox {
    background-color: {card};
    border: 1px solid {card-border};
    border-radius: {card-radius}px;
    margin-top: 7px;
}
QGroupBox::title {
    subcontrol-origin: margin;
    subcontrol-position: top left;
    left: 8px;
    padding: 0px 4px;
    color: {title-text};
    background-color: {title-background};
    border-radius: 3px;
}
QPushButton {
    color: {button-text};
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 {button-top}, stop:1 {button-bottom});
    border: 1px solid {button-border};
    border-radius: {button-radius}px;
    padding: 0px 2px;
}
QPushButton:hover {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 {button-hover-top}, stop:1 {button-hover-bottom});
}
QPushButton:pressed, QPushButton:checked {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 {button-pressed-top}, stop:1 {button-pressed-bottom});
}
QPushButton:focus, QPushButton:default {
    border-color: {accent};
}
QPushButton:disabled {
    color: {disabled-text};
    background: {card};
    border-color: {card-border};
}
QDialogButtonBox QPushButton {
    min-width: 64px;
    min-height: 20px;
    padding: 1px 8px;
}
QLineEdit, QComboBox {
    background-color: {edit-background};
    border: 1px solid {edit-border};
    border-radius: {edit-radius}px;
    padding: 0px 2px;
    selection-background-color: {accent};
    selection-color: {accent-text};
}
QLineEdit:focus, QComboBox:focus {
    border-color: {accent};
}
QComboBox QAbstractItemView {
    background-color: {edit-background};
    selection-background-color: {accent};
    selection-color: {accent-text};
}
QStatusBar {
    background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 {status-top}, stop:1 {status-bottom});
    color: {status-text};
    border-top: 1px solid {status-border};
}
QStatusBar::item {
    border: none;
}
QStatusBar QLabel {
    color: {status-text};
}
QDialog {
    background-color: {card};
}
QMenu {
    background-color: {card};
    color: {text};
    border: 1px solid {card-border};
}
QMenu::item:selected {
    background-color: {accent};
    color: {accent-text};
}
QToolTip {
    background-color: {tooltip-background};
    color: {tooltip-text};
    border: 1px solid {card-border};
}
)";

QColor qcolor(skinfile::Rgb c) {
    return QColor(c.r, c.g, c.b);
}

QColor mix(QColor a, QColor b, double t = 0.5) {
    return QColor::fromRgbF(float(a.redF() * (1 - t) + b.redF() * t),
                            float(a.greenF() * (1 - t) + b.greenF() * t),
                            float(a.blueF() * (1 - t) + b.blueF() * t));
}

QString styleSheet(const skinfile::Theme& theme) {
    QString sheet = QString::fromLatin1(kSheetTemplate);
    for (const skinfile::KeyValue& kv : skinfile::themeValues(theme)) {
        sheet.replace(u'{' + QString::fromUtf8(kv.key.data(), qsizetype(kv.key.size())) + u'}',
                      QString::fromStdString(kv.value));
    }
    return sheet;
}

QPalette palette(const skinfile::Theme& t) {
    const QColor card = qcolor(t.card);
    const QColor border = qcolor(t.cardBorder);
    const QColor editBackground = qcolor(t.editBackground);
    const QColor editText = qcolor(t.editText);

    // A gradient brush still carries a plain colour: the style derives frame and shadow shades
    // from the window colour, and those should come from the card the controls sit on.
    QLinearGradient gradient(0, 0, 0, 1);
    gradient.setCoordinateMode(QGradient::ObjectBoundingMode);
    gradient.setColorAt(0, qcolor(t.windowTop));
    gradient.setColorAt(1, qcolor(t.windowBottom));
    QBrush window(gradient);
    window.setColor(card);

    QPalette p;
    p.setBrush(QPalette::Window, window);
    p.setColor(QPalette::WindowText, qcolor(t.text));
    p.setColor(QPalette::Base, editBackground);
    p.setColor(QPalette::AlternateBase, mix(editBackground, card));
    p.setColor(QPalette::ToolTipBase, qcolor(t.tooltipBackground));
    p.setColor(QPalette::ToolTipText, qcolor(t.tooltipText));
    p.setColor(QPalette::PlaceholderText, mix(editText, editBackground));
    p.setColor(QPalette::Text, editText);
    p.setColor(QPalette::Button, mix(qcolor(t.buttonTop), qcolor(t.buttonBottom)));
    p.setColor(QPalette::ButtonText, qcolor(t.buttonText));
    p.setColor(QPalette::BrightText, qcolor(t.accentText));
    p.setColor(QPalette::Light, card.lighter(150));
    p.setColor(QPalette::Midlight, mix(card, card.lighter(150)));
    p.setColor(QPalette::Mid, border);
    p.setColor(QPalette::Dark, border.darker(130));
    p.setColor(QPalette::Shadow, border.darker(200));
    p.setColor(QPalette::Highlight, qcolor(t.accent));
    p.setColor(QPalette::HighlightedText, qcolor(t.accentText));
    p.setColor(QPalette::Link, qcolor(t.link));
    p.setColor(QPalette::LinkVisited, qcolor(t.link).darker(125));

    const QColor disabled = qcolor(t.disabledText);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, disabled);
    }
    p.setColor(QPalette::Disabled, QPalette::Highlight, mix(qcolor(t.accent), card));
    return p;
}

void apply(QApplication& app, const skinfile::Theme& theme) {
    const QPalette pal = palette(theme);
    const QString sheet = styleSheet(theme);
    // Fusion draws from the palette throughout, so every colour of the theme shows. Once a style
    // sheet is in force it wraps the style and hides its name; a later attach then installs a
    // fresh Fusion, which costs nothing the new sheet would not cost anyway.
    if (QApplication::style()->name().compare(u"fusion", Qt::CaseInsensitive) != 0) {
        if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
            QApplication::setStyle(fusion);
        }
    }
    QApplication::setPalette(pal);
    app.setStyleSheet(sheet);
}

}  // namespace

bool applyTheme(const skinfile::Theme& theme) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (app == nullptr || QThread::currentThread() != app->thread()) {
        return false;
    }
    apply(*app, theme);
    return true;
}
