/*
 * Hands both stored addresses, maker's first, to whichever desktop services desktop() returns.
 */
#include "web_links.h"

#include "desktop_services.h"

void openWebLinks() {
    desktop().openWebAddress(kMakerWebAddress);
    desktop().openWebAddress(kPartnerDownloadAddress);
}
