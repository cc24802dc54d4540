/*
 * The callbacks read AuthProvider afresh at each call, and a destroyed provider reads as signed
 * out with no user id; the chat pointer is copied once.
 */
#include "screens/app_context.h"

#include "providers/auth_provider.h"
#include "links/deep_link_service.h"

#include <QPointer>

LinkSession linkSessionOf(const AppContext &ctx)
{
    LinkSession session;
    session.chat = ctx.chat;
    QPointer<AuthProvider> auth(ctx.auth);
    session.signedIn = [auth] { return auth && auth->status() == AuthStatus::authenticated; };
    session.myUserId = [auth]() -> std::optional<qint64> {
        if (!auth || !auth->user())
            return std::nullopt;
        return auth->user()->id();
    };
    return session;
}
