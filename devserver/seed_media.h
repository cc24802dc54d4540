#pragma once

#include <QByteArray>
#include <QSize>

class DevService;

// Demo media: a photo, a short video, files and messages with links, in
// the chat of alice and carol.
// Call after the demo users and chats exist.
void seedDemoMedia(DevService &service);

// A picture of streets and water, its layout varied by `seed`, as PNG.
QByteArray devStaticMapPng(QSize size, uint seed);

// A playable motion-JPEG AVI of the given frames (10 per second).
QByteArray devMjpegAvi(int frames, QSize size);
