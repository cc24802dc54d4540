/*
 * Defines the logging categories, one per area of the client, so each can be filtered by its name.
 */
#include "platform/logging.h"

Q_LOGGING_CATEGORY(lcNet, "yurntesk.net")
Q_LOGGING_CATEGORY(lcAuth, "yurntesk.auth")
Q_LOGGING_CATEGORY(lcStore, "yurntesk.store")
Q_LOGGING_CATEGORY(lcChat, "yurntesk.chat")
Q_LOGGING_CATEGORY(lcMedia, "yurntesk.media")
Q_LOGGING_CATEGORY(lcCall, "yurntesk.call")
Q_LOGGING_CATEGORY(lcUi, "yurntesk.ui")
Q_LOGGING_CATEGORY(lcPlatform, "yurntesk.platform")
