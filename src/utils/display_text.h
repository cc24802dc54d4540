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

// clean() set apart from the text around it in a first-strong isolate
// (U+2068 ... U+2069), so a right-to-left name cannot reorder its
// neighbours. For a name shown inside other text. Empty stays empty.
QString isolated(const QString &text);

// The text on one line, for a summary such as a conversation's preview: each
// line break, with the blanks around it, becomes one blank, so the lines of
// a message do not run into each other.
QString oneLine(const QString &text);

} // namespace DisplayText
