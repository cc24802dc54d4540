#pragma once

#include <initializer_list>
#include <span>

// The emoji the picker offers, as constant data: glyphs in UTF-16, names in
// Latin-1.
struct EmojiTableEntry {
    const char16_t *glyph;
    const char *name;
    bool tones; // takes a skin tone
};
struct EmojiTableCategory {
    const char *id;
    const char16_t *icon; // drawn on the category's tab
    std::initializer_list<EmojiTableEntry> entries;
};

// The categories in tab order, each with its emoji in grid order.
std::span<const EmojiTableCategory> emojiTable();
