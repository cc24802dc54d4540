#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QApplication;
class QWidget;
class QGraphicsDropShadowEffect;
class QObject;

// The single light theme of the application and its palette.
class AppTheme {
public:
    static inline const QColor primary{0x2A, 0xAB, 0xEE};   // #2AABEE
    static inline const QColor secondary{0x33, 0x90, 0xEC}; // #3390EC
    static inline const QColor error{0xE5, 0x39, 0x35};     // #E53935
    static inline const QColor textColor{0x1C, 0x23, 0x30}; // #1C2330
    static inline const QColor screenBackground{0xF0, 0xF3, 0xF7};
    static inline const QColor fieldFill{0xF0, 0xF2, 0xF5};
    static inline const QColor muted{0x8A, 0x94, 0xA6}; // labels, hints, grey text
    static inline const QColor divider{0xE8, 0xEC, 0xF0};
    static inline const QColor onlineGreen{0x22, 0xC5, 0x5E};
    static inline const QColor badgeBlue{0x3A, 0x91, 0xFF};
    // The edge of popups, menus and cards over the window.
    static inline const QColor popupEdge{0xD5, 0xDB, 0xE3};
    // The edge of cards over content (sheets, menus, questions).
    static inline const QColor cardEdge{0xB4, 0xBE, 0xCB};
    // Under the pointer on a row or a round button.
    static inline const QColor hoverFill{0xF0, 0xF2, 0xF5};
    // Wallet: money (balance pill, add-funds tile), stars, the chosen tile's
    // fill, warnings (a running-out countdown) and the scrim under sheets.
    static inline const QColor moneyGreen{0x16, 0xA3, 0x4A};
    static inline const QColor starOrange{0xF5, 0x9E, 0x0B};
    static inline const QColor selectedFill{0xEA, 0xF4, 0xFF};
    static inline const QColor warning{0xD9, 0x77, 0x06};
    static inline const QColor scrim{0x00, 0x00, 0x00, 0x66};
    static inline const QColor qrInk{0x13, 0x20, 0x33};
    // The light of a QR code: white whatever the page, so it scans.
    static inline const QColor qrPaper{0xFF, 0xFF, 0xFF};
    // White where it is a surface: pages, cards, sheets, lists and bars.
    static inline const QColor surface{0xFF, 0xFF, 0xFF};
    // White on a coloured, dark or media fill: text, glyphs and rings on
    // accent buttons, avatars, badges, photos and video.
    static inline const QColor onAccent{0xFF, 0xFF, 0xFF};
    // Black behind photos and video (viewer, preview, video frames).
    static inline const QColor mediaBackdrop{0x00, 0x00, 0x00};
    // Over a photo being sent: the caption band and its hint text.
    static inline const QColor mediaBand{0x1E, 0x1E, 0x1E};
    static inline const QColor mediaHint{0xBB, 0xBB, 0xBB};
    // A pale tint of the primary: the chosen tab or filter, the call chip,
    // round backs of emoji and glyphs.
    static inline const QColor accentTint{0xE3, 0xF4, 0xFC};
    // The light grey page behind a file that has no picture to preview.
    static inline const QColor softPage{0xF0, 0xF2, 0xF5};
    // Confirmation text on a white page (a reset link was sent).
    static inline const QColor successText{0x1B, 0x5E, 0x20};
    // The dark snack bar at the foot of the window and its action.
    static inline const QColor snackBackground{0x32, 0x32, 0x32};
    static inline const QColor snackAction{0x90, 0xCA, 0xF9};
    // Primary buttons of the join bar: hovered and disabled.
    static inline const QColor primaryHover{0x25, 0x9B, 0xD8};
    static inline const QColor primaryDisabled{0xA9, 0xDC, 0xF6};
    // The thin line under a message's menu rows.
    static inline const QColor menuDivider{0xE6, 0xE9, 0xEE};
    // The two lighter waves at the foot of the brand pages (the third is
    // the primary).
    static inline const QColor waveLight{0x9B, 0xDC, 0xF7};
    static inline const QColor waveMid{0x5B, 0xC0, 0xF0};
    // A hint that an entry is not right yet (a name too short), and the
    // panel of terms once accepted.
    static inline const QColor caution{0xF5, 0x9E, 0x0B};
    static inline const QColor acceptedFill{0xE3, 0xF2, 0xFD};
    // The plain grey of the crash page's text (style sheets' "grey").
    static inline const QColor plainGrey{0x80, 0x80, 0x80};

    // White and black at an 8-bit opacity (0..255): marks over media and
    // accent fills, and the shades, scrims and shadows under them.
    static QColor whiteAt(int alpha) { return QColor(0xFF, 0xFF, 0xFF, alpha); }
    static QColor blackAt(int alpha) { return QColor(0x00, 0x00, 0x00, alpha); }
    // A role's colour at an 8-bit opacity.
    static QColor withAlpha(QColor c, int alpha)
    {
        c.setAlpha(alpha);
        return c;
    }
    // A colour for a style sheet: #rrggbb when opaque, else rgba() with the
    // same 8-bit alpha (a style sheet reads an alpha of 0 or 1 as a fraction).
    static QString css(const QColor &c);

    static constexpr const char *kFontFamily = "Inter";
    static constexpr const char *kEmojiFamily = "Noto Color Emoji";

    // The conversation's column (messages and composer) on a wide window:
    // wider, incoming and outgoing bubbles drift too far apart to read.
    static constexpr int kChatColumnMaxWidth = 760;
    // The sign-in, registration and reset forms, margins included: on a
    // wide window a field as wide as the window reads as unfinished.
    static constexpr int kAuthFormMaxWidth = 520;

    // |id| modulo 8 of the avatar palette.
    static QColor avatarColor(qint64 id);

    // Makes "Inter" available (system fonts or the fonts-inter files) and
    // returns whether it is.
    static bool ensureFont();
    // An Inter font of the given pixel size and weight (falls back to the
    // default family when Inter is missing), with emoji in colour.
    static QFont font(qreal pixelSize, int weight = 400);
    // For text that is only emoji: the colour font first, so symbols that the
    // text font also draws in black and white ("❤️") come in colour too.
    static QFont emojiFont(qreal pixelSize);

    // The light theme: palette, base font and style sheet.
    struct Theme {
        QPalette palette;
        QFont font;
        QString styleSheet;
    };
    static Theme light();
    static QPalette palette();
    static QString styleSheet();
    // A thin vertical scroll bar with a rounded handle and no track or
    // arrows; its handle keeps `bottomInset` px clear at the foot (where a
    // page draws its waves).
    static QString scrollBarStyleSheet(int bottomInset = 0);
    // A borderless tool button of `diameter` px whose hover and press show
    // as a circle, not the style's square frame.
    static QString roundButtonStyleSheet(int diameter);
    // Puts the light theme on the whole application.
    static void apply(QApplication &app);
    // Moves the application's style sheet (the theme's, as the text scale
    // left it) onto the client's window. Every view of ours lives in that
    // window; a window that is not ours (Qt's own file dialog) then keeps
    // the platform's look instead of the theme's pill fields and tall
    // buttons.
    static void confineStyleSheet(QApplication &app, QWidget &window);

    // The soft shadow of floating cards: black 6 %, offset (0, 4), blur 16.
    static QGraphicsDropShadowEffect *softShadow(QObject *parent = nullptr);
};
