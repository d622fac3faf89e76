/*
 * Makes labels paint no background, so their parent shows through.
 */
#include "controls.h"

TransparentLabel::TransparentLabel(QWidget* parent) : QLabel(parent) {
    setAutoFillBackground(false);
    setAttribute(Qt::WA_NoSystemBackground);
}
