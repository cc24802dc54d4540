#pragma once

#include <QString>

#include <optional>

// A reply travels as one text: a first line "↩ name: snippet" and then the
// reply's own text. Screens show the two parts apart.
struct ReplyQuote {
    QString name;
    QString snippet;
    QString text; // the reply itself, after the quote line
};

// The parts of a reply's body; none when the body does not start with a
// quote line followed by text.
std::optional<ReplyQuote> parseReplyQuote(const QString &body);
