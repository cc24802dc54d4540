#pragma once

#include <QString>

// Names and file names from the service, made safe to show. A peer can put
// bidirectional controls in a name (a right-to-left override turns
// "photo<RLO>gnp.exe" into what reads as "photoexe.png"), so they are taken
// out before the text reaches a label or a painter.
namespace DisplayText {

// The text without the embedding, override and isolate controls
// (U+202A..U+202E, U+2066..U+2069) and the directional marks (U+200E,
// U+200F, U+061C). For a name shown on its own.
QString clean(const QString &text);

// What a label of one or two lines can show of any text, in UTF-16 units:
// no line of it is wider than a few thousand pixels, and a glyph is not
// under a pixel wide.
constexpr qsizetype kLabelChars = 2048;

// At most `limit` UTF-16 units of the text, of which at most limit / 8 in
// emoji, cut where a character begins (never inside a surrogate pair or a
// combining sequence) and followed by "…" when cut. Measuring, eliding or
// wrapping a text shapes all of it, a colour emoji costing as much as a
// thousand letters, and a name or a message from the service can be
// megabytes: what is laid out is cut to what can be shown first.
QString capped(const QString &text, qsizetype limit = kLabelChars);
// Where capped() cuts a text longer than `limit`: a character's start at or
// before it (`limit` itself for a shorter text).
qsizetype cutBefore(QStringView text, qsizetype limit);

// clean() of capped() set apart from the text around it in a first-strong
// isolate (U+2068 ... U+2069), so a right-to-left name cannot reorder its
// neighbours. For a name shown on a label or inside other text. Empty stays
// empty.
QString isolated(const QString &text);

// A name inside a sentence (a question in a dialog, a notice): isolated() of
// its first kInlineChars units, so the sentence keeps to a line or two.
constexpr qsizetype kInlineChars = 64;
QString inlineName(const QString &text);

// The text on one line, for a summary such as a conversation's preview: each
// line break, with the blanks around it, becomes one blank, so the lines of
// a message do not run into each other.
QString oneLine(const QString &text);

} // namespace DisplayText
