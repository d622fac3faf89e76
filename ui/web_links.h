// The maker's and the partner's web addresses, opened at start and on the link button.
#pragma once

#include <QString>

// A host name alone, no scheme and no path; it also ends the window caption.
inline const QString kMakerWebAddress = QStringLiteral("www.zelvo.example");
// The partner download site: http scheme, a host, and the root path.
inline const QString kPartnerDownloadAddress = QStringLiteral("http://down.tarsin.example/");

// Opens the maker's address, then the partner's, each as stored.
void openWebLinks();
