#include "pixmap.h"
