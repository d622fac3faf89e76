// The window's own artwork: the icon and the banner files have the forms the window relies on.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QtEndian>

namespace {

QByteArray readAsset(const char* name) {
    QFile file(QStringLiteral(ZELVO_SOURCE_DIR "/assets/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

quint16 le16(const QByteArray& data, int at) { return qFromLittleEndian<quint16>(data.constData() + at); }
quint32 le32(const QByteArray& data, int at) { return qFromLittleEndian<quint32>(data.constData() + at); }
quint16 be16(const QByteArray& data, int at) { return qFromBigEndian<quint16>(data.constData() + at); }

TEST(Artwork, IconHoldsOne72By72ImageWith32BitColour) {
    const QByteArray ico = readAsset("icon.ico");
    ASSERT_GE(ico.size(), 6 + 16 + 40);
    EXPECT_EQ(le16(ico, 0), 0);  // reserved
    EXPECT_EQ(le16(ico, 2), 1);  // an icon, not a cursor
    ASSERT_EQ(le16(ico, 4), 1);  // one image
    EXPECT_EQ(quint8(ico[6]), 72);
    EXPECT_EQ(quint8(ico[7]), 72);
    EXPECT_EQ(le16(ico, 6 + 6), 32);
    const quint32 bytes = le32(ico, 6 + 8);
    const quint32 offset = le32(ico, 6 + 12);
    ASSERT_EQ(offset + bytes, quint32(ico.size()));
    // Stored as a bitmap: header, 32-bit colour with alpha, then the 1-bit mask.
    EXPECT_EQ(le32(ico, offset), 40u);
    EXPECT_EQ(le32(ico, offset + 4), 72u);
    EXPECT_EQ(le32(ico, offset + 8), 144u);
    EXPECT_EQ(le16(ico, offset + 14), 32);
    EXPECT_EQ(bytes, 40u + 72 * 72 * 4 + 72 * 12);

    const QImage image = QImage::fromData(ico, "ICO");
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(72, 72));
    EXPECT_TRUE(image.hasAlphaChannel());
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "the corners show the desktop through";
}

TEST(Artwork, BannerIsABaselineJfifJpegOf266By89At96Dpi) {
    const QByteArray jpeg = readAsset("banner.jpg");
    ASSERT_GE(jpeg.size(), 20);
    ASSERT_EQ(be16(jpeg, 0), 0xFFD8);
    ASSERT_EQ(be16(jpeg, 2), 0xFFE0);
    EXPECT_EQ(jpeg.mid(6, 5), QByteArray("JFIF\0", 5));
    EXPECT_EQ(quint8(jpeg[11]), 1);  // version 1.01
    EXPECT_EQ(quint8(jpeg[12]), 1);
    EXPECT_EQ(quint8(jpeg[13]), 1);  // dots per inch
    EXPECT_EQ(be16(jpeg, 14), 96);
    EXPECT_EQ(be16(jpeg, 16), 96);

    // Walk the markers up to the frame header: it must be the baseline one.
    int at = 2;
    quint16 frameMarker = 0;
    int frameAt = 0;
    while (at + 4 <= jpeg.size()) {
        const quint16 marker = be16(jpeg, at);
        ASSERT_EQ(marker & 0xFF00, 0xFF00) << "at " << at;
        if (marker >= 0xFFC0 && marker <= 0xFFCF && marker != 0xFFC4 && marker != 0xFFC8 && marker != 0xFFCC) {
            frameMarker = marker;
            frameAt = at;
            break;
        }
        at += 2 + be16(jpeg, at + 2);
    }
    ASSERT_EQ(frameMarker, 0xFFC0);
    EXPECT_EQ(quint8(jpeg[frameAt + 4]), 8);  // bits per sample
    EXPECT_EQ(be16(jpeg, frameAt + 5), 89);  // height
    EXPECT_EQ(be16(jpeg, frameAt + 7), 266); // width
    EXPECT_EQ(quint8(jpeg[frameAt + 9]), 3); // components

    EXPECT_EQ(QImage::fromData(jpeg, "JPG").size(), QSize(266, 89));
}

}  // namespace
