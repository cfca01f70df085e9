// Painters of the paint-only library, drawn into images.

#include "ui/bubble_paint.h"
#include "ui/theme.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using namespace mw;

TEST(BubblePaint, TheSharpCornerIsOnTheSendersSide)
{
    const QRectF r(0, 0, 100, 40);
    // 2 px in from the lower corners: outside a 15 px rounding, inside a 4 px one.
    const QPointF lowerRight(97.5, 37.5), lowerLeft(2.5, 37.5), upperRight(97.5, 2.5);
    EXPECT_TRUE(bubblePath(r, true).contains(lowerRight));
    EXPECT_FALSE(bubblePath(r, true).contains(lowerLeft));
    EXPECT_TRUE(bubblePath(r, false).contains(lowerLeft));
    EXPECT_FALSE(bubblePath(r, false).contains(lowerRight));
    EXPECT_FALSE(bubblePath(r, true).contains(upperRight));
}

TEST(DayChip, PaintsItsPillAndLabelInEitherTheme)
{
    for (bool dark : {false, true}) {
        QImage img(160, 24, QImage::Format_ARGB32_Premultiplied);
        const QColor page = dark ? QColor(0x17, 0x27, 0x46) : QColor(0xF5, 0xF8, 0xFC);
        img.fill(page);
        {
            QPainter p(&img);
            paintDayChip(p, img.rect(), QStringLiteral("Hoje"), dark);
        }
        // The corners stay the page; the pill's edge takes the chip's fill over it.
        EXPECT_EQ(img.pixelColor(0, 0), page);
        const QColor edge = img.pixelColor(4, 12);
        EXPECT_NE(edge, page);
        // The label darkens (light theme) or lightens (dark theme) some pixels in the middle.
        bool labelSeen = false;
        for (int x = 60; x < 100 && !labelSeen; ++x)
            for (int y = 6; y < 18 && !labelSeen; ++y) {
                const int l = img.pixelColor(x, y).lightness();
                labelSeen = dark ? l > edge.lightness() + 40 : l < edge.lightness() - 40;
            }
        EXPECT_TRUE(labelSeen) << (dark ? "dark" : "light");
    }
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
