// The start button's command: the single-file conversion, or the folder batch when the
// single-file option is not checked.
#pragma once

class ConversionPanel;

void runStartCommand(ConversionPanel& panel);
