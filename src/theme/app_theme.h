#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

class QApplication;
class QGraphicsDropShadowEffect;
class QObject;

// The single light theme of the application and its palette.
class AppTheme {
public:
    static inline const QColor primary{0x2A, 0xAB, 0xEE};      // #2AABEE
    static inline const QColor secondary{0x33, 0x90, 0xEC};    // #3390EC
    static inline const QColor error{0xE5, 0x39, 0x35};        // #E53935
    static inline const QColor textColor{0x1C, 0x23, 0x30};    // #1C2330
    static inline const QColor screenBackground{0xF0, 0xF3, 0xF7};
    static inline const QColor fieldFill{0xF0, 0xF2, 0xF5};
    static inline const QColor muted{0x8A, 0x94, 0xA6};        // labels, hints, grey text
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

    static constexpr const char *kFontFamily = "Inter";
    static constexpr const char *kEmojiFamily = "Noto Color Emoji";

    // The conversation's column (messages and composer) on a wide window:
    // wider, incoming and outgoing bubbles drift too far apart to read.
    static constexpr int kChatColumnMaxWidth = 760;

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

    // The soft shadow of floating cards: black 6 %, offset (0, 4), blur 16.
    static QGraphicsDropShadowEffect *softShadow(QObject *parent = nullptr);
};
