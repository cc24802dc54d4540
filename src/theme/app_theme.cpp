/*
 * Turns the theme's colours and sizes into what Qt widgets take: a palette, fonts, style sheet
 * text and a shadow effect. light bundles the first three and apply installs them on the
 * application; confineStyleSheet can afterwards move the sheet to a single window, so it has to
 * come after apply. The fonts depend on ensureFont, which looks for the text font once and keeps
 * the answer in function statics. A QApplication must therefore exist before a font is requested.
 */
#include "theme/app_theme.h"

#include "theme/style.h"

#include <QApplication>
#include <QDir>
#include <QFontDatabase>
#include <QGraphicsDropShadowEffect>
#include <QWidget>

namespace {
// The number of entries is tied to the divisor in avatarColor; change both together.
const QColor kAvatarPalette[8] = {
    QColor(0x2A, 0xAB, 0xEE), QColor(0x33, 0x90, 0xEC), QColor(0x1E, 0x96, 0xD1), QColor(0x54, 0xB3, 0xEB),
    QColor(0x00, 0x88, 0xCC), QColor(0x4F, 0xC3, 0xF7), QColor(0x02, 0x88, 0xD1), QColor(0x29, 0xB6, 0xF6),
};

// Gives #rrggbb and drops any alpha, so a translucent colour has to go through css instead.
QString hex(const QColor &c)
{
    return c.name(QColor::HexRgb);
}
} // namespace

QString AppTheme::css(const QColor &c)
{
    if (c.alpha() == 255)
        return hex(c);
    // Style sheets read an alpha of up to 1 as a fraction, so a bare 1 would come out fully
    // opaque. Alpha 128 is written as 128, but alpha 1 as 0.004 and alpha 0 as 0.000.
    const QString alpha = c.alpha() > 1 ? QString::number(c.alpha()) : QString::number(c.alpha() / 255.0, 'f', 3);
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

// The same id gives the same colour every time. Ids 9 and -9 both reach entry 1, and -8 reaches
// entry 0.
QColor AppTheme::avatarColor(qint64 id)
{
    // The remainder keeps the sign of id; taking its magnitude avoids
    // overflowing on the most negative id.
    qint64 r = id % 8;
    if (r < 0)
        r = -r;
    return kAvatarPalette[r];
}

bool AppTheme::ensureFont()
{
    static bool checked = false;
    static bool available = false;
    if (checked)
        return available;
    // Marked before the search, so a missing font is not looked for again on each request.
    checked = true;
    available = QFontDatabase::families().contains(QLatin1String(kFontFamily));
    if (available)
        return true;
    const QStringList dirs = {QStringLiteral("/usr/share/fonts/opentype/inter"),
                              QStringLiteral("/usr/share/fonts/truetype/inter")};
    for (const QString &dirPath : dirs) {
        const QDir dir(dirPath);
        const QStringList files = dir.entryList({QStringLiteral("Inter-*.otf"), QStringLiteral("Inter-*.ttf"),
                                                 QStringLiteral("Inter.ttc"), QStringLiteral("Inter*.ttf")},
                                                QDir::Files);
        for (const QString &file : files) {
            // addApplicationFont returns -1 for a file it cannot load; one loaded file is enough
            // to go on.
            if (QFontDatabase::addApplicationFont(dir.filePath(file)) >= 0)
                available = true;
        }
    }
    // A file may load under another family name, so the family is looked up again before the font
    // counts as available.
    available = available && QFontDatabase::families().contains(QLatin1String(kFontFamily));
    return available;
}

// Builds a font at a pixel size, using the application's default family when the text font is
// missing.
QFont AppTheme::font(qreal pixelSize, int weight)
{
    QFont f;
    // The colour emoji font comes right after the text font: fontconfig's own
    // fallback reaches DejaVu's black-and-white pictographs first.
    const QString text = ensureFont() ? QString::fromLatin1(kFontFamily) : f.family();
    f.setFamilies({text, QString::fromLatin1(kEmojiFamily)});
    // QFont rejects pixel sizes of zero or less. A size of 0.4 rounds to 0 and is raised to 1.
    f.setPixelSize(qMax(1, qRound(pixelSize)));
    f.setWeight(QFont::Weight(weight));
    return f;
}

QFont Style::font(Text size, int weight)
{
    return AppTheme::font(px(size), weight);
}

// Puts the emoji font first, for text made of emoji. The list text, emoji becomes emoji, text,
// emoji, and removing duplicates keeps the first of each: emoji, text.
QFont AppTheme::emojiFont(qreal pixelSize)
{
    QFont f = font(pixelSize);
    QStringList families = f.families();
    families.prepend(QString::fromLatin1(kEmojiFamily));
    families.removeDuplicates();
    f.setFamilies(families);
    return f;
}

// Setting a role without a group covers active, inactive and disabled widgets alike, so the
// palette does not dim disabled ones. The style sheet does that for push buttons and menu items.
QPalette AppTheme::palette()
{
    QPalette p;
    const QColor white(Qt::white);
    p.setColor(QPalette::Window, screenBackground);
    p.setColor(QPalette::WindowText, textColor);
    p.setColor(QPalette::Base, white);
    p.setColor(QPalette::AlternateBase, screenBackground);
    p.setColor(QPalette::Text, textColor);
    p.setColor(QPalette::Button, white);
    p.setColor(QPalette::ButtonText, textColor);
    p.setColor(QPalette::Highlight, primary);
    p.setColor(QPalette::HighlightedText, white);
    p.setColor(QPalette::Link, primary);
    p.setColor(QPalette::PlaceholderText, muted);
    p.setColor(QPalette::ToolTipBase, textColor);
    p.setColor(QPalette::ToolTipText, white);
    p.setColor(QPalette::BrightText, error);
    return p;
}

// The placeholders are filled in two steps: the first arg call takes the nine lowest numbers, %1
// to %9, and the second takes %10 to %14. A new value has to keep the numbering and the argument
// order in step.
QString AppTheme::styleSheet()
{
    // Filled buttons are plain QPushButtons; text buttons are flat ones.
    // Password fields echo a bullet: the style's default black circle is
    // nearly as tall as a capital letter in this font.
    return QStringLiteral(
               "QMainWindow, QDialog { background: %1; }"
               "QLineEdit { background: %2; color: %3; border: 1.4px solid transparent; border-radius: %9px;"
               " padding: 14px 16px; lineedit-password-character: 8226; }"
               "QLineEdit:focus { border: 1.4px solid %4; }"
               "QPushButton { background: %4; color: %10; border: none; border-radius: %9px;"
               " min-height: 48px; font-weight: 600; font-size: %11px; padding: 0 16px; }"
               "QPushButton:disabled { background: %5; }"
               "QPushButton[flat=\"true\"] { background: transparent; color: %4; min-height: 36px; }"
               "QProgressBar::chunk { background: %4; }"
               "QFrame[frameShape=\"4\"], QFrame[frameShape=\"5\"] { color: %6; background: %6; }"
               "QMenuBar, QToolBar { background: %12; color: %3; border: none; }"
               "QMenu { background: %12; color: %3; border: 1px solid %7; border-radius: %13px; padding: 6px; }"
               "QMenu::item { padding: 9px 28px 9px 14px; border-radius: %14px; background: transparent; }"
               "QMenu::item:selected { background: %8; color: %3; }"
               "QMenu::item:disabled { color: %5; }"
               "QMenu::separator { height: 1px; background: %6; margin: 4px 8px; }"
               "QToolTip { background: %3; color: %10; border: none; }")
        .arg(hex(screenBackground), hex(fieldFill), hex(textColor), hex(primary), hex(muted), hex(divider),
             hex(popupEdge), hex(hoverFill), QString::number(Style::Radius::control))
        .arg(hex(onAccent), QString::number(Style::px(Style::Text::emphasis)), hex(surface),
             QString::number(Style::Radius::card), QString::number(Style::Radius::small));
}

// Half the diameter as radius makes a square button round. The division drops the remainder, so 41
// gives 20. The button's size is not set here and has to match the diameter.
QString AppTheme::roundButtonStyleSheet(int diameter)
{
    return QStringLiteral("QToolButton { border: none; background: transparent; border-radius: %1px; }"
                          "QToolButton:hover { background: %2; }"
                          "QToolButton:pressed { background: %3; }")
        .arg(diameter / 2)
        .arg(hex(hoverFill), hex(divider));
}

// Styles the vertical bar only. bottomInset shortens the track at its lower end, and a negative
// value counts as 0. The handle is 6 px wide, the bar's 10 less 2 on each side, so its radius of 3
// gives round ends.
QString AppTheme::scrollBarStyleSheet(int bottomInset)
{
    const QString handle =
        QStringLiteral("rgba(%1, %2, %3, 128)").arg(muted.red()).arg(muted.green()).arg(muted.blue());
    return QStringLiteral(
               "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px 0 %1px 0; border: none; }"
               "QScrollBar::handle:vertical { background: %2; border-radius: 3px; min-height: 32px;"
               " margin: 0 2px; }"
               "QScrollBar::handle:vertical:hover, QScrollBar::handle:vertical:pressed { background: %3; }"
               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; border: none;"
               " background: none; }"
               "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
        .arg(qMax(0, bottomInset))
        .arg(handle, hex(muted));
}

AppTheme::Theme AppTheme::light()
{
    return {palette(), font(14), styleSheet()};
}

void AppTheme::apply(QApplication &app)
{
    const Theme theme = light();
    app.setPalette(theme.palette);
    app.setFont(theme.font);
    app.setStyleSheet(theme.styleSheet);
}

// Moves the application's style sheet to one window, so that widgets outside it are no longer
// styled by it. On a second call the application's sheet is already empty, and the early return
// keeps the window's sheet from being overwritten with nothing.
void AppTheme::confineStyleSheet(QApplication &app, QWidget &window)
{
    const QString sheet = app.styleSheet();
    if (sheet.isEmpty())
        return;
    window.setStyleSheet(sheet);
    app.setStyleSheet(QString());
}

// The parent owns the effect. The opacity of 0.06 becomes an alpha of 15, from 15.3 rounded.
QGraphicsDropShadowEffect *AppTheme::softShadow(QObject *parent)
{
    auto *effect = new QGraphicsDropShadowEffect(parent);
    effect->setColor(QColor(0, 0, 0, qRound(0.06 * 255)));
    effect->setOffset(0, 4);
    effect->setBlurRadius(16);
    return effect;
}
