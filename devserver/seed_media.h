#pragma once

#include <QByteArray>
#include <QSize>

class DevService;

// Demo media: a photo, a short video, files and messages with links, in
// the chat of alice and carol.
// Call after the demo users and chats exist.
void seedDemoMedia(DevService &service);

// Messages from `senderId` in the conversation whose media name hosts other
// than the service (a name and a link-local address, as a peer could relay
// them), beside one photo on the service itself, and the sender's avatar on
// another host. The client must fetch the photo and nothing else. Returns
// how many messages it added.
int seedForeignMedia(DevService &service, qint64 conversationId, qint64 senderId);

// A picture of streets and water, its layout varied by `seed`, as PNG.
QByteArray devStaticMapPng(QSize size, uint seed);

// A playable motion-JPEG AVI of the given frames (10 per second).
QByteArray devMjpegAvi(int frames, QSize size);
