#pragma once

#include "models/conversation.h"

#include <QJsonArray>
#include <QList>

#include <functional>

// Turns the items of a conversation list reply into conversations: objects
// with a usable id, in the reply's order; items that fail to read are left
// out. Pure work: runs on any thread.
namespace ConversationListReader {

// Past this many entries a list is read on a worker thread: a frame's worth.
constexpr qsizetype kReadAwayItems = 300;
// What a first screen of the list shows, read ahead of the rest.
constexpr qsizetype kHeadItems = 40;

QList<Conversation> read(const QJsonArray &items);
// The first `count` entries alone, read the same way.
QList<Conversation> head(const QJsonArray &items, qsizetype count = kHeadItems);

// Tests: called at each whole read, on whichever thread does it.
void setProbe(std::function<void()> probe);

} // namespace ConversationListReader
