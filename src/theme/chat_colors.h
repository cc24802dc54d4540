#pragma once

#include <QColor>

// The colours of a conversation: bubbles, their contents, the composer and
// the wallpaper behind them.
namespace ChatColors {
// Own bubbles are green, with their own meta, accent and link shades.
inline const QColor mineBubble{0xEF, 0xFF, 0xDE};
inline const QColor mineMeta{0x6A, 0x8A, 0x6A};
inline const QColor mineAccent{0x4F, 0xAE, 0x4E};
inline const QColor mineAccentText{0x3A, 0x8E, 0x3A};
inline const QColor mineLink{0x4A, 0x9B, 0x4A};
// Sender names, reply accents and the call chip's text in others' bubbles.
inline const QColor senderName{0x1E, 0x96, 0xD1};
// The tick of a message that failed to send.
inline const QColor failedTick{0xE5, 0x73, 0x73};
// Red marks: the map pin, the translation mark, the recording dot.
inline const QColor redMark{0xE5, 0x39, 0x35};
// Selecting messages: the row's tint, the check and the empty ring; and
// the chip of a reaction of one's own.
inline const QColor selectedRow{0x4C, 0xAF, 0x50, 0x2E};
inline const QColor selectionCheck{0x4C, 0xAF, 0x50};
inline const QColor uncheckedRing{0x78, 0x8C, 0xA0, 0x99};
inline const QColor myReaction{0x4C, 0xAF, 0x50, 0x33};
// The grey of a picture still loading, and the dark tile of a video.
inline const QColor mediaPlaceholder{0xF0, 0xF2, 0xF5};
inline const QColor videoTile{0x1A, 0x24, 0x30};
// The drawn map of a location: land, grid and roads.
inline const QColor mapLand{0xE8, 0xEE, 0xE4};
inline const QColor mapGrid{0xD4, 0xDD, 0xCF};
inline const QColor mapRoad{0xFF, 0xFF, 0xFF};
// Voice messages: the bars not yet played in others' bubbles.
inline const QColor voiceBarIdle{0x9A, 0xA3, 0xB2};
// The wallpaper: its fill, the light and dark dots and the line pattern;
// the scroll bar over it.
inline const QColor wallpaper{0xDC, 0xE6, 0xEE};
inline const QColor wallpaperGlint{0xFF, 0xFF, 0xFF, 0x59};
inline const QColor wallpaperGlintSoft{0xFF, 0xFF, 0xFF, 0x47};
inline const QColor wallpaperSpeck{0x5A, 0x78, 0x96, 0x1F};
inline const QColor wallpaperSpeckDark{0x46, 0x6E, 0x8C, 0x1A};
inline const QColor wallpaperStroke{0x9B, 0xB0, 0xC2, 0x2E};
inline const QColor scrollTrack{0x46, 0x6E, 0x8C, 0x33};
// The composer: icons, hint, text, the box's edge and the bar's tint.
inline const QColor composerIcon{0x85, 0x8E, 0x99};
inline const QColor composerHint{0x9A, 0xA3, 0xAD};
inline const QColor composerText{0x1C, 0x27, 0x33};
inline const QColor composerBorder{0xE2, 0xE6, 0xEB};
inline const QColor composerBarTint{0xF1, 0xF3, 0xF5, 0xCC};
// The field of the emoji search.
inline const QColor emojiSearchFill{0xEB, 0xEF, 0xF2};

// The ink of soft shadows and hairlines over the chat, at an 8-bit opacity.
inline QColor shadowInk(int alpha)
{
    return QColor(0x1B, 0x2A, 0x41, alpha);
}
} // namespace ChatColors
