#pragma once

class ConversationsScreen;

// Gives the home screen the pages of its compose menu: new chat, new group
// and new channel, each closing with the conversation to open.
void installNewChatPages(ConversationsScreen *home);
