#pragma once

// The look of the program: colours by role, fonts, metrics and icons.
// Screens never write colour literals; they take them from here.
//
// Usage
//   const auto &p = mw::Theme::palette();          // current colours (light or dark)
//   label->setProperty("mwRole", "muted");          // styled by the global style sheet
//   auto *b = mw::Theme::iconButton(mw::icons::close, "Fechar", parent);
//   connect(mw::Theme::instance(), &mw::Theme::changed, this, &Me::restyle);
//
// The global style sheet (installed on the QApplication by Theme::apply) styles
// every input field (filled, radius 12, focus border) and these roles, set with
// widget->setProperty("mwRole", "<role>"):
//   QPushButton: "filled" (primary), "tonal", "outlined", "text", "danger"
//   QLabel:      "title" (22 px bold), "subtitle" (16 px semi-bold), "muted", "error",
//                "success", "link" (primary colour)
//   QFrame/QWidget: "card" (card colour, radius 16, divider border), "page" (page background),
//                   "divider" (1 px line; give it a fixed height or width of 1)
// Theme::setRole(w, "card") sets the property and lets a plain QWidget paint its
// styled background. Custom-painted widgets read Theme::palette() in paintEvent
// and repaint on changed().
//
// Switching the theme (setDark) re-applies palette and style sheet at once and
// cross-fades the old picture of every visible top-level window out over 200 ms.

#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>

class QLabel;
class QToolButton;
class QWidget;
class QIcon;

namespace mw {

// Material Icons code points (font "Material Icons").
namespace icons {
inline constexpr char16_t chat = 0xE0B7;
inline constexpr char16_t chatBubble = 0xE0CA;
inline constexpr char16_t settings = 0xE8B8;
inline constexpr char16_t close = 0xE5CD;
inline constexpr char16_t remove = 0xE15B; // minus
inline constexpr char16_t cropSquare = 0xE3C6; // maximise
inline constexpr char16_t filterNone = 0xE3E0; // restore (two squares)
inline constexpr char16_t lock = 0xE897;
inline constexpr char16_t logout = 0xE9BA;
inline constexpr char16_t email = 0xE0BE;
inline constexpr char16_t person = 0xE7FD;
inline constexpr char16_t visibility = 0xE8F4;
inline constexpr char16_t visibilityOff = 0xE8F5;
inline constexpr char16_t arrowBack = 0xE5C4;
inline constexpr char16_t check = 0xE5CA;
inline constexpr char16_t checkCircle = 0xE86C;
inline constexpr char16_t error = 0xE000;
inline constexpr char16_t warning = 0xE002;
inline constexpr char16_t info = 0xE88E;
inline constexpr char16_t block = 0xE14B;
inline constexpr char16_t security = 0xE32A;
inline constexpr char16_t verifiedUser = 0xE8E8;
inline constexpr char16_t key = 0xE73C;
inline constexpr char16_t send = 0xE163;
inline constexpr char16_t search = 0xE8B6;
inline constexpr char16_t add = 0xE145;
inline constexpr char16_t call = 0xE0B0;
inline constexpr char16_t videocam = 0xE04B;
inline constexpr char16_t mic = 0xE029;
inline constexpr char16_t micOff = 0xE02B;
inline constexpr char16_t callEnd = 0xE0B1;
inline constexpr char16_t attachFile = 0xE226;
inline constexpr char16_t moodEmoji = 0xE7F2;
inline constexpr char16_t group = 0xE7EF;
inline constexpr char16_t contacts = 0xE0BA;
inline constexpr char16_t notifications = 0xE7F4;
inline constexpr char16_t darkMode = 0xE51C;
inline constexpr char16_t lightMode = 0xE518;
inline constexpr char16_t moreVert = 0xE5D4;
inline constexpr char16_t description = 0xE873; // document
inline constexpr char16_t help = 0xE887;
inline constexpr char16_t personAdd = 0xE7FE;
} // namespace icons

// Every colour the program uses, by role. Material 3 scheme roles first,
// then the program's own roles.
struct Palette {
    bool dark = false;

    // Material 3 scheme (light: seed 0xFF1976E8; dark: seed 0xFF64D8F5, surface 0xFF172746)
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, surfaceVariant, onSurfaceVariant;
    QColor surfaceContainer, surfaceContainerHigh;
    QColor outline, outlineVariant;
    QColor inverseSurface, inverseOnSurface;

    // Page and containers
    QColor background; // page background
    QColor card; // cards and dialogs
    QColor divider; // lines between sections

    // Input fields (filled, radius 12)
    QColor inputFill;
    QColor inputHint;
    QColor inputBorder;
    QColor inputBorderFocused;
    qreal inputBorderFocusedWidth = 1.0;

    // Text on the page
    QColor text; // = onSurface
    QColor mutedText; // = onSurfaceVariant
    QColor success; // confirmations, "online"

    // The program's own frame (the same in both themes)
    QColor titleBar; // 0xFF1974E4
    QColor titleBarIcon; // chat-bubble icon, 0xFF64D8F5
    QColor onTitleBar; // white
    QColor titleBarHover; // button hover on the title bar
    QColor titleBarBadge; // fill of the BETA badge on the title bar
    QColor closeHover; // the close button's hover
    QColor statusStrip; // 0xFF173E78
    QColor onStatusStrip; // white, translucent
    QColor statusDot; // 0xFF68D6A3
    QColor frameBackground; // 0xFF172746
};

// Sizes in logical pixels.
namespace metrics {
inline constexpr int inputRadius = 12;
inline constexpr int cardRadius = 16;
inline constexpr int buttonRadius = 20; // stadium buttons of 40 px height
inline constexpr int buttonHeight = 40;
inline constexpr int inputHeight = 48;
inline constexpr int titleBarHeight = 42;
inline constexpr int titleButtonSize = 42;
inline constexpr int statusStripHeight = 26;
inline constexpr int spacingXS = 4;
inline constexpr int spacingS = 8;
inline constexpr int spacingM = 12;
inline constexpr int spacingL = 16;
inline constexpr int spacingXL = 24;
inline constexpr int fontBody = 14; // px
inline constexpr int fontSmall = 12;
inline constexpr int fontCaption = 11;
inline constexpr int fontSubtitle = 16;
inline constexpr int fontTitle = 22;
inline constexpr int iconSize = 20;
inline constexpr int themeSwitchMs = 200;
} // namespace metrics

class Theme final : public QObject {
    Q_OBJECT
public:
    static Theme *instance();

    static const Palette &light();
    static const Palette &dark();
    // The palette in force.
    static const Palette &palette();
    static bool isDark();

    // Adds the .ttf/.otf files of a folder (the packaged fonts) to the application.
    static void loadFonts(const QString &folder);
    // Installs fonts, palette and style sheet on the running QApplication.
    static void apply(bool dark);
    // Switches the theme; with animate, visible windows cross-fade over 200 ms.
    static void setDark(bool dark, bool animate = true);

    // "Segoe UI" where it exists, then Noto Sans / DejaVu Sans.
    static QFont font(int pixelSize = metrics::fontBody, int weight = QFont::Normal);
    static QStringList fontFamilies();
    // The Material icon font at the given pixel size.
    static QFont iconFont(int pixelSize = metrics::iconSize);
    static QString glyph(char16_t codePoint) { return QString(QChar(codePoint)); }

    // A label showing one icon glyph.
    static QLabel *iconLabel(char16_t codePoint, int pixelSize, const QColor &color, QWidget *parent = nullptr);
    // A flat square button showing one icon glyph, with a tooltip.
    static QToolButton *iconButton(char16_t codePoint, const QString &toolTip, QWidget *parent = nullptr,
                                   int pixelSize = metrics::iconSize, int buttonSize = 36);
    // An icon glyph rendered into a QIcon (for menus, line-edit actions).
    static QIcon icon(char16_t codePoint, const QColor &color, int pixelSize = metrics::iconSize);

    // Sets "mwRole" and turns on the styled background of plain widgets.
    static void setRole(QWidget *w, const char *role);

    // The whole application style sheet for a palette.
    static QString styleSheet(const Palette &p);
    // "#rrggbb" or "rgba(r,g,b,a)" for style sheets.
    static QString css(const QColor &c);

signals:
    // After palette and style sheet changed; custom-painted widgets repaint.
    void changed(bool dark);

private:
    explicit Theme(QObject *parent = nullptr);
};

// The main screen's base colours of one look: main text, secondary text and icons, cards and
// rows, borders, the selected row, and the page (in the dark look the default of the page
// colour the person can choose).
struct HomeBase {
    QColor fg, muted, panel, line, selectedBg, page;
};
const HomeBase &homeBase(bool dark);

} // namespace mw
