#pragma once

#include <QFont>

// The corner radii and text sizes that recur across the UI, in pixels, so
// a card, a field or a caption is the same wherever it is built. One-off
// sizes (a 64 px glyph, half of one button's height) stay at their place.
namespace Style {
namespace Radius {
constexpr int mini = 4;      // check boxes, scroll bars, small chips
constexpr int tight = 6;     // snack bar, reply quote, small buttons
constexpr int small = 8;     // menu rows, badges, hovers, previews
constexpr int compact = 10;  // address box, picker frames, icon tiles
constexpr int card = 12;     // cards, menus, icon boxes, pills
constexpr int control = 14;  // fields, filled buttons, chips, tiles
constexpr int sheet = 16;    // sheets, dialogs, large tiles
constexpr int round36 = 18;  // a round 36 px button or field
constexpr int round40 = 20;  // a round 40 px button
constexpr int composer = 24; // the composer's box
} // namespace Radius

// Text sizes, smallest to largest.
enum class Text : int {
    caption = 11,   // meta, badges, labels under round buttons
    small = 12,     // subtitles, hints, section heads
    secondary = 13, // row subtitles, previews, notes
    body = 14,      // body text, rows, menus
    input = 15,     // fields, row titles, banners
    emphasis = 16,  // filled buttons, dialog texts
    title = 18,     // sheet and dialog titles
    barTitle = 19,  // the title in a page's top bar
    heading = 20,   // headings of pages and sheets
    display = 24,   // the titles of the sign-in pages
};

constexpr int px(Text size)
{
    return int(size);
}

// The app's font at one of the sizes above (AppTheme::font at that size;
// defined with it in app_theme.cpp).
QFont font(Text size, int weight = 400);
} // namespace Style
