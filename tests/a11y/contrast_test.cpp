// Text contrast of both themes, measured from the theme's own colours: every
// pair of a text colour and the surface it is drawn on meets WCAG AA (4.5:1 for
// body text, 3:1 for large text). Translucent colours are laid over what lies
// beneath them first, as the screen shows them.

#include "entry/entry_look.h"
#include "ui/badge_paint.h"
#include "ui/theme.h"

#include <gtest/gtest.h>

#include <QColor>

#include <cmath>
#include <string>
#include <vector>

namespace {

using mw::Palette;

// Turns one 8-bit sRGB value into linear light, from 0 to 1. Values up to 10 take the straight
// part of the curve (10 / 255 = 0.039), 11 and above the power part; 118 gives 0.463 and then
// about 0.181.
double channel(int v)
{
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The weights add up to 1, so black gives 0 and white 1. Alpha is not read: a translucent colour
// has to go through over() first.
double luminance(const QColor &c)
{
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

// `top` laid over the opaque `under`.
QColor over(const QColor &top, const QColor &under)
{
    // Each channel is rounded to a whole step, as 8-bit output would be, and the result is opaque.
    // White at alpha 50 over black gives 255 * 50 / 255 = 50 per channel.
    const double a = top.alphaF();
    auto mix = [a](int t, int u) { return int(std::lround(t * a + u * (1 - a))); };
    return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()), mix(top.blue(), under.blue()));
}

// The order of the arguments does not matter, because the lighter one is always divided by the
// darker. The added 0.05 keeps the divisor above zero and limits the result to 1.05 / 0.05 = 21.
double ratio(const QColor &a, const QColor &b)
{
    const double la = luminance(a) + 0.05, lb = luminance(b) + 0.05;
    return la > lb ? la / lb : lb / la;
}

struct Pair {
    std::string what;
    QColor text;
    QColor surface; // opaque: translucent fills are laid over their ground first
    // Rows that give only three values get the body text limit; a row for large text has to add
    // its own 3.0.
    double needed = 4.5;
};

std::vector<Pair> pairsOf(const Palette &p)
{
    const mw::EntryLook look = mw::entryLook(p);
    QColor badgeFill = p.primary;
    // This alpha is set here and does not come from the palette: 50 of 255 is about 20 % of the
    // primary colour, 28 about 11 %.
    badgeFill.setAlpha(p.dark ? 50 : 28);
    const QColor titleBadge = over(p.titleBarBadge, p.titleBar);
    std::vector<Pair> pairs = {
        {"text on the page", p.text, p.background},
        {"text on a card", p.text, p.card},
        {"text on the surface", p.text, p.surface},
        {"text in an input field", p.text, p.inputFill},
        {"muted text on the page", p.mutedText, p.background},
        {"muted text on a card", p.mutedText, p.card},
        {"input hint in an input field", p.inputHint, p.inputFill},
        {"link and text button on a card", p.primary, p.card},
        {"link and text button on the page", p.primary, p.background},
        {"filled button", p.onPrimary, p.primary},
        {"tonal button, selected segment", p.onSecondaryContainer, p.secondaryContainer},
        {"primary container", p.onPrimaryContainer, p.primaryContainer},
        {"danger button", p.onError, p.error},
        {"error text on a card", p.error, p.card},
        {"error text on the page", p.error, p.background},
        {"success text on a card", p.success, p.card},
        {"tooltip", p.inverseOnSurface, p.inverseSurface},
        {"unselected segment", look.onSegment, p.card},
        {"selected segment", look.onSegmentSelected, look.segmentSelected},
        {"notice banner", look.noticeText, over(look.noticeFill, p.card)},
        {"error banner", look.errorText, over(look.errorFill, p.card)},
        {"BETA badge of the card", p.primary, over(badgeFill, p.card)},
        {"title bar", p.onTitleBar, p.titleBar},
        {"BETA badge of the title bar", p.onTitleBar, titleBadge},
        {"status strip", over(p.onStatusStrip, p.statusStrip), p.statusStrip},
    };
    return pairs;
}

TEST(Contrast, everyTextOfBothThemesMeetsAA)
{
    for (const Palette *p : {&mw::Theme::light(), &mw::Theme::dark()}) {
        const char *theme = p->dark ? "dark" : "light";
        for (const Pair &pair : pairsOf(*p)) {
            ASSERT_EQ(pair.surface.alpha(), 255) << theme << ": " << pair.what << " has a translucent ground";
            const QColor text = pair.text.alpha() == 255 ? pair.text : over(pair.text, pair.surface);
            const double r = ratio(text, pair.surface);
            EXPECT_GE(r, pair.needed) << theme << " theme, " << pair.what << ": " << text.name().toStdString() << " on "
                                      << pair.surface.name().toStdString() << " is " << r << ":1";
        }
    }
}

// The main screen's base colours, and its accent where it is drawn as text (the selected section,
// an unread conversation's time, "digitando...") for the default accent and every swatch the
// palette dialog offers.
TEST(Contrast, mainScreenTextOfBothLooksMeetsAA)
{
    const QRgb swatches[] = {0xFF64D8F5, 0xFF238BE8, 0xFF9B7BFF, 0xFF2EB89A, 0xFFE879B9, 0xFFFF9F43,
                             0xFF4D7CFE, 0xFF172746, 0xFF25334A, 0xFFE8F4FF, 0xFFF0E9FF, 0xFFE4F8F0,
                             0xFFFFEAF4, 0xFFFFF0DF, 0xFF101827, 0xFF17152B, 0xFF10251F, 0xFF291A2C};
    for (const bool dark : {false, true}) {
        const mw::HomeBase &h = mw::homeBase(dark);
        std::vector<Pair> pairs = {
            {"text on a row", h.fg, h.panel},
            {"text on the page", h.fg, h.page},
            {"text on the selected row", h.fg, h.selectedBg},
            {"muted text on a row", h.muted, h.panel},
            {"muted text on the page", h.muted, h.page},
            {"muted text on the selected row", h.muted, h.selectedBg},
        };
        for (const QRgb accent : swatches) {
            const std::string name = QColor::fromRgba(accent).name().toStdString();
            pairs.push_back({"accent " + name + " on the selected section",
                             mw::readableOn(QColor::fromRgba(accent), h.selectedBg), h.selectedBg});
            pairs.push_back(
                {"accent " + name + " on a row", mw::readableOn(QColor::fromRgba(accent), h.panel), h.panel});
        }
        for (const Pair &pair : pairs) {
            const double r = ratio(pair.text, pair.surface);
            EXPECT_GE(r, pair.needed) << (dark ? "dark" : "light") << " look, " << pair.what << ": "
                                      << pair.text.name().toStdString() << " on " << pair.surface.name().toStdString()
                                      << " is " << r << ":1";
        }
    }
    // A colour that already reads stays as it is.
    EXPECT_EQ(mw::readableOn(QColor::fromRgba(0xFF202B3C), Qt::white), QColor::fromRgba(0xFF202B3C));
}

// The measure itself, on the pairs whose ratios WCAG's own examples give.
TEST(Contrast, ratioFollowsTheDefinition)
{
    EXPECT_NEAR(ratio(Qt::black, Qt::white), 21.0, 1e-9);
    EXPECT_NEAR(ratio(Qt::white, Qt::white), 1.0, 1e-9);
    // Grey 118 has a luminance of about 0.181, so the ratio is 1.05 / 0.231 = 4.54, just above the
    // body text limit.
    EXPECT_NEAR(ratio(QColor(0x76, 0x76, 0x76), Qt::white), 4.54, 0.01);
    // The two ends of the blend: alpha 0 leaves the ground as it is, alpha 255 hides it
    // completely.
    EXPECT_EQ(over(QColor(0, 0, 0, 0), QColor(10, 20, 30)), QColor(10, 20, 30));
    EXPECT_EQ(over(QColor(255, 255, 255, 255), QColor(10, 20, 30)), QColor(255, 255, 255));
}

} // namespace
