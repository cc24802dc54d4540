#pragma once

#include <QList>
#include <QString>

// Where a text holds emoji, so painters can hand those characters to the
// colour emoji font. Text fonts carry black-and-white glyphs for some emoji
// bases (U+2764 in "❤️"), and Qt 6.4 ignores the U+FE0F presentation
// selector when it picks a font, so the runs have to be marked by hand.
struct EmojiRun {
    int start = 0; // in UTF-16 code units
    int length = 0;
    friend bool operator==(const EmojiRun &, const EmojiRun &) = default;
};

// The emoji sequences of the text, in order, adjacent ones merged: flags,
// keycaps, skin tones, ZWJ sequences, characters shown as emoji by default,
// and text-default symbols followed by U+FE0F (or by a skin tone).
QList<EmojiRun> emojiRuns(const QString &text);

// Where the text's emoji pass `units` UTF-16 units: the start of the run
// that passes them, or inside it when it is the first run (where it may
// fall inside a character: DisplayText::cutBefore finds one's start); the
// text's size when they never do. A colour emoji costs far more to lay out
// than a letter, so what is laid out is bounded in emoji too.
qsizetype endOfEmojiBudget(const QString &text, qsizetype units);
