/*
 * Registers one factory for each compose page on the home screen, which must not be null. Each
 * factory call makes a new page without a parent, from the context passed at that moment.
 */
#include "app/new_chat_pages.h"

#include "screens/conversations_screen.h"
#include "screens/create_channel_screen.h"
#include "screens/create_group_screen.h"
#include "screens/users_screen.h"

void installNewChatPages(ConversationsScreen *home)
{
    using Page = ConversationsScreen::Page;
    home->setPageFactory(Page::newChat, [](const AppContext &c) -> QWidget * { return new UsersScreen(c); });
    home->setPageFactory(Page::createGroup, [](const AppContext &c) -> QWidget * { return new CreateGroupScreen(c); });
    home->setPageFactory(Page::createChannel,
                         [](const AppContext &c) -> QWidget * { return new CreateChannelScreen(c); });
}
