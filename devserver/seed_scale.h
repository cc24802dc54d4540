#pragma once

#include <QString>

class DevService;

// Large data sets for the whole-client bench, on top of the demo seed:
// `conversations` extra one-to-one chats of alice (each with its own peer
// and one message, every third unread), and a chat of alice and dave with
// `messages` messages, the newest of all. Either may be 0.
void seedScale(DevService &service, int conversations, int messages);

// Every `everyMs`, one of alice's one-to-one peers turns online or offline
// (round the peers in turn), so her list reply changes by one entry each
// time, as on a service with people coming and going. 0 leaves it off.
void startPresenceFlips(DevService &service, int everyMs);

// Texts of megabytes as a hostile service may send them in a name or a
// message: words and emoji, with a line break every few words when
// `lines`, else with no blank at all.
QString hugeText(qsizetype chars, bool lines = true);

// What a hostile service may send, on top of the demo seed: a group of
// alice and bob named with 10 MB of text, a group whose last message is
// 5 MB long, and a group named with 100 KB and described with 1 MB.
void seedOversized(DevService &service);
