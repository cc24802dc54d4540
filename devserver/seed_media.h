#pragma once

class DevService;

// Demo media: a photo, a video (too small to play: the viewer's failure
// case), a file and a message with a link, in the chat of alice and carol.
// Call after the demo users and chats exist.
void seedDemoMedia(DevService &service);
