#include "web_links.h"

void openWebLinks() {}
