/*
 * Registers the HTTP routes for groups, channels, the app directory and user look-ups, and fills
 * the app list they serve. Small lambdas do the shared work: one finds a room and checks
 * membership, one reads a named body, one builds the reply. The handlers capture these helpers by
 * value, because they run long after the registering function has returned. The state lives in the
 * service: conversations, apps and pins in `chat`, people in `users`, pictures in `media`. A
 * handler validates its input first and changes that state only afterwards, so a refused request
 * leaves it as it was.
 */
#include "dev_chat_state.h"
#include "dev_form.h"
#include "dev_service.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <algorithm>

// Groups, channels, the app directory and user look-ups.
namespace {
// The match is case-sensitive and includes the space, and mid(7) skips exactly those seven
// characters. A missing header or another scheme gives an empty string.
QString bearerToken(const DevRequest &req)
{
    const QByteArray auth = req.header("authorization");
    return auth.startsWith("Bearer ") ? QString::fromUtf8(auth.mid(7)) : QString();
}

// Reads a path argument by its position: in /groups/{id}/members/{userId} index 0 is the group and
// index 1 the user. A missing argument, text such as "abc" or a number too large for 64 bits gives
// 0. Callers don't test for 0; they look it up like other ids and answer 404 if nothing has it.
qint64 argId(const DevRequest &req, int index)
{
    bool ok = false;
    const qint64 id = req.args.value(index).toLongLong(&ok, 10);
    return ok ? id : 0;
}

// The ids of a JSON list; none when it is not a list of whole numbers.
std::optional<QList<qint64>> idList(const QJsonValue &v)
{
    // A missing key arrives here as an undefined value, so it is refused just like a wrong type.
    // An empty list is accepted and gives an empty result, which callers must tell apart from
    // nullopt.
    if (!v.isArray())
        return std::nullopt;
    QList<qint64> out;
    for (const QJsonValue &item : v.toArray()) {
        // One item of the wrong type rejects the whole list, so a caller never acts on part of it.
        if (!item.isDouble())
            return std::nullopt;
        // JSON has a single number type, so isDouble also lets fractions through. toInteger gives
        // 0 for those: 1.5 comes out as id 0 and is left to the caller's knownUsers check.
        const qint64 id = item.toInteger();
        // Keeps the first occurrence and the order of the request: [5, 7, 5] becomes [5, 7].
        if (!out.contains(id))
            out.append(id);
    }
    return out;
}

// Reduces a phone number to a form that can be compared: "+49 (151) 23" becomes "4915123". The
// leading plus is lost as well, so code that cares about it must look at the raw text first.
QString digitsOf(const QString &phone)
{
    QString out;
    for (const QChar c : phone) {
        if (c.isDigit())
            out.append(c);
    }
    return out;
}
QString htmlEscaped(const QString &text)
{
    return text.toHtmlEscaped();
}

// A small self-contained page: a quiz for games, a packing list for web apps.
QString miniAppPage(const DevApp &a)
{
    const bool game = a.type == QLatin1String("game");
    const QString body =
        game ? QStringLiteral("<h1>%1</h1><p id=\"question\">Which planet is closest to the sun?</p>"
                              "<div id=\"answers\"><button data-right=\"0\">Venus</button>"
                              "<button data-right=\"1\">Mercury</button><button data-right=\"0\">Mars</button></div>"
                              "<p id=\"result\"></p>"
                              "<script>document.querySelectorAll('#answers button').forEach(function(b){"
                              "b.onclick=function(){document.getElementById('result').textContent="
                              "b.dataset.right==='1'?'Correct!':'Try again';};});</script>")
                   .arg(htmlEscaped(a.name))
             : QStringLiteral(
                   "<h1>%1</h1><p>Your packing list for the next trip.</p>"
                   "<ul id=\"items\"><li>Passport</li><li>Charger</li></ul>"
                   "<form id=\"add\"><input id=\"item\" placeholder=\"Add an item\">"
                   "<button>Add</button></form>"
                   "<script>document.getElementById('add').onsubmit=function(e){e.preventDefault();"
                   "var i=document.getElementById('item');if(!i.value)return;var li=document.createElement('li');"
                   "li.textContent=i.value;document.getElementById('items').appendChild(li);i.value='';};</script>")
                   .arg(htmlEscaped(a.name));
    // The two-argument form of arg() fills both places in one pass. Chained calls would search the
    // inserted text again, so an app name containing "%2" would be replaced by the page body. The
    // name is escaped because it lands in markup, while `body` is already HTML and goes in as it
    // is.
    return QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\">"
                          "<meta name=\"viewport\" content=\"width=device-width\"><title>%1</title>"
                          "<style>body{font-family:sans-serif;background:#f5f7fb;margin:0;padding:32px 16px}"
                          "main{max-width:480px;margin:0 auto;background:#fff;border-radius:16px;padding:24px;"
                          "box-shadow:0 4px 24px rgba(0,0,0,.08)}h1{font-size:22px;margin:0 0 12px}"
                          "p,li{color:#334;line-height:1.5}button,input{font-family:inherit}button{font-size:15px;"
                          "padding:10px 18px;border-radius:10px;"
                          "border:0;margin:6px 6px 0 0;background:#2563eb;color:#fff;cursor:pointer}"
                          "input{font-size:15px;padding:9px;border:1px solid #ccd;border-radius:8px}"
                          "#result{font-weight:700;font-size:18px}</style></head><body><main>%2</main></body></html>")
        .arg(htmlEscaped(a.name), body);
}
} // namespace

// Meant to run once per service: each call appends the seeded apps again under new ids. The
// handlers keep `this`, so the service must outlive the router that holds them.
void DevService::registerGroupRoutes()
{
    // Appends one app to the directory. `actionKey` is empty for everything but the "action"
    // entries, and an empty `label` means that no user count is shown.
    const auto seedApp = [this](const QString &name, const QString &type, const QString &emoji, const QString &label,
                                bool verified, const QString &actionKey) {
        DevApp a;
        // The id has to be taken before the page path is built, since the path contains it: id 12
        // gives /apps/12/index.html.
        a.id = nextId();
        a.name = name;
        a.type = type;
        a.description = name + QStringLiteral(" inside your chats.");
        a.avatarEmoji = emoji;
        a.monthlyUsersLabel = label;
        a.verified = verified;
        // Only web apps and games have a page here.
        if (type == QLatin1String("webapp") || type == QLatin1String("game"))
            a.webAppUrl = QStringLiteral("/apps/") + QString::number(a.id) + QStringLiteral("/index.html");
        a.actionKey = actionKey;
        chat.apps.append(a);
    };
    seedApp(QStringLiteral("Quiz Night"), QStringLiteral("game"), QStringLiteral("🧠"),
            QStringLiteral("12K monthly users"), true, {});
    seedApp(QStringLiteral("Trip Planner"), QStringLiteral("webapp"), QStringLiteral("🧳"), {}, false, {});
    seedApp(QStringLiteral("Weather Bot"), QStringLiteral("bot"), QStringLiteral("🌦"), {}, false, {});
    // One action entry per wallet panel it can open.
    seedApp(QStringLiteral("Premium"), QStringLiteral("action"), QStringLiteral("⭐"),
            QStringLiteral("3.4M monthly users"), true, QStringLiteral("premium"));
    seedApp(QStringLiteral("Stars"), QStringLiteral("action"), QStringLiteral("🌟"), {}, true,
            QStringLiteral("buy_stars"));
    seedApp(QStringLiteral("Add funds"), QStringLiteral("action"), QStringLiteral("💳"), {}, true,
            QStringLiteral("wallet_add_funds"));

    // Describes an app as one viewer sees it: `pinned` depends on the pair of viewer and app, the
    // rest is the same for everybody. Optional fields are left out when empty, not sent as empty
    // strings. The stored page path is relative and gets the server's origin only here.
    const auto appJson = [this](const DevApp &a, qint64 viewer) {
        QJsonObject o{{QStringLiteral("id"), a.id},
                      {QStringLiteral("name"), a.name},
                      {QStringLiteral("type"), a.type},
                      {QStringLiteral("description"), a.description},
                      {QStringLiteral("avatar_emoji"), a.avatarEmoji},
                      {QStringLiteral("is_verified"), a.verified},
                      {QStringLiteral("pinned"), chat.pinnedApps.contains(qMakePair(viewer, a.id))}};
        if (!a.monthlyUsersLabel.isEmpty())
            o.insert(QStringLiteral("monthly_users_label"), a.monthlyUsersLabel);
        if (!a.webAppUrl.isEmpty())
            o.insert(QStringLiteral("web_app_url"), QString(origin() + a.webAppUrl));
        if (!a.actionKey.isEmpty())
            o.insert(QStringLiteral("action_key"), a.actionKey);
        return o;
    };

    // The usual answer of the room routes: the conversation as seen by the caller. Handlers that
    // create a room pass 201.
    const auto reply = [this](const DevConversation &c, const DevRequest &req, int status = 200) {
        return DevResponse::json(
            QJsonObject{{QStringLiteral("conversation"), chat.conversationJson(c, req.userId, bearerToken(req))}},
            status);
    };

    // Finds a group or channel by the route's id; members only unless `open`.
    const auto room = [this](const DevRequest &req, const char *type, bool open,
                             DevConversation **out) -> std::optional<DevResponse> {
        // Returns an error to send, or nullopt once `*out` is set; on an error `*out` is left
        // untouched. The type is part of the look-up, so a channel's id under /groups gives 404
        // just like an unknown id. Membership is checked last and gives 403.
        const auto it = chat.conversations.find(argId(req, 0));
        if (it == chat.conversations.end() || it->type != QLatin1String(type))
            return DevResponse::error(404, type == QLatin1String("group") ? QStringLiteral("Group not found.")
                                                                          : QStringLiteral("Channel not found."));
        if (!open && !it->members.contains(req.userId))
            return DevResponse::error(403, QStringLiteral("You are not a member of this conversation."));
        *out = &*it;
        return std::nullopt;
    };

    // Registers a route on a group or channel: the handler runs with the room
    // once `room` has let the caller in.
    using RoomHandler = std::function<DevResponse(DevRequest &, DevConversation &)>;
    // `type` is kept as a bare pointer for as long as the route exists, so pass a string literal
    // and not a temporary buffer.
    const auto roomRoute = [this, room](const char *type, bool open, const QByteArray &method, const QString &pattern,
                                        RoomHandler handler) {
        // `c` points at the stored conversation, not at a copy, so what a handler changes through
        // its reference lasts beyond the request. No null check is needed, because `room` sets the
        // pointer whenever it doesn't refuse.
        apiAuthed(method, pattern, [room, type, open, handler](DevRequest &req) {
            DevConversation *c = nullptr;
            if (auto refused = room(req, type, open, &c))
                return *refused;
            return handler(req, *c);
        });
    };
    // Group routes registered this way are for members only. Creating a group can't use it, as
    // there is no room to look up yet.
    const auto groupRoute = [roomRoute](const QByteArray &method, const QString &pattern, RoomHandler handler) {
        roomRoute("group", false, method, pattern, std::move(handler));
    };
    const auto channelRoute = [roomRoute](const QByteArray &method, const QString &pattern, RoomHandler handler) {
        roomRoute("channel", false, method, pattern, std::move(handler));
    };

    // A JSON body with the required name of a group or channel, trimmed.
    const auto namedBody = [](const DevRequest &req, QJsonObject *body, QString *name) -> std::optional<DevResponse> {
        // Returns an error to send, or nullopt with both outputs filled. `*body` is written only
        // on success, while `*name` may already hold a rejected name.
        const auto parsed = jsonBody(req);
        if (!parsed)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        *name = parsed->value(QStringLiteral("name")).toString().trimmed();
        // A name that isn't a string reads as empty and is refused here too. Trimming comes first,
        // so a name of blanks fails and outer spaces don't count towards the 100.
        if (name->isEmpty() || name->size() > 100)
            return validationError(QStringLiteral("name"), QStringLiteral("The name field is required."));
        *body = *parsed;
        return std::nullopt;
    };

    // True for an empty list as well. Callers that need at least one user have to check for that
    // themselves.
    const auto knownUsers = [this](const QList<qint64> &ids) {
        return std::all_of(ids.cbegin(), ids.cend(), [this](qint64 id) { return users.contains(id); });
    };

    // ---- Groups ----

    groupRoute("GET", QStringLiteral("/groups/{id}"),
               [reply](DevRequest &req, DevConversation &g) { return reply(g, req, 200); });

    // Creates a group with the caller and the listed users. `user_ids` must be present but may be
    // empty, which gives a group with the caller alone.
    apiAuthed("POST", QStringLiteral("/groups"), [this, reply, knownUsers, namedBody](DevRequest &req) {
        QJsonObject body;
        QString name;
        if (auto refused = namedBody(req, &body, &name))
            return *refused;
        const auto ids = idList(body.value(QStringLiteral("user_ids")));
        if (!ids || !knownUsers(*ids))
            return validationError(QStringLiteral("user_ids"), QStringLiteral("The selected users are invalid."));
        // The caller comes first and is not added twice: user 3 sending [5, 3] gives the members
        // [3, 5].
        QList<qint64> members{req.userId};
        for (qint64 id : *ids) {
            if (!members.contains(id))
                members.append(id);
        }
        const qint64 id = chat.addConversation(members, QStringLiteral("group"), name);
        return reply(chat.conversations[id], req, 201);
    });

    // Any member may add people, not just the creator. One unknown id refuses the whole request,
    // and people who are already in are skipped, so repeating the request changes nothing.
    groupRoute(
        "POST", QStringLiteral("/groups/{id}/members"), [reply, knownUsers](DevRequest &req, DevConversation &g) {
            const auto body = jsonBody(req);
            if (!body)
                return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
            const auto ids = idList(body->value(QStringLiteral("user_ids")));
            if (!ids || ids->isEmpty() || !knownUsers(*ids))
                return validationError(QStringLiteral("user_ids"), QStringLiteral("The selected users are invalid."));
            for (qint64 id : *ids) {
                if (!g.members.contains(id))
                    g.members.append(id);
            }
            return reply(g, req, 200);
        });

    // The creator removes anyone; a member removes only themselves.
    groupRoute("DELETE", QStringLiteral("/groups/{id}/members/{userId}"), [reply](DevRequest &req, DevConversation &g) {
        // The permission check comes before the look-up of the target. In a group created by user
        // 3, user 5 may remove 5 but gets 403 for 7, whether or not 7 is a member.
        const qint64 target = argId(req, 1);
        if (target != req.userId && g.createdBy != req.userId)
            return DevResponse::error(403, QStringLiteral("Only the group's creator can remove members."));
        if (!g.members.contains(target))
            return DevResponse::error(404, QStringLiteral("Member not found."));
        g.members.removeAll(target);
        // Someone who has just left is no longer a member, so they get a plain message instead of
        // the group.
        if (target == req.userId)
            return DevResponse::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("You left the group.")}});
        return reply(g, req, 200);
    });

    groupRoute("PATCH", QStringLiteral("/groups/{id}"), [this, reply, namedBody](DevRequest &req, DevConversation &g) {
        QJsonObject body;
        QString name;
        if (auto refused = namedBody(req, &body, &name))
            return *refused;
        // Only the name is taken from the body; other fields are ignored.
        g.name = name;
        g.updatedAt = now();
        return reply(g, req, 200);
    });

    groupRoute("POST", QStringLiteral("/groups/{id}/avatar"), [this](DevRequest &req, DevConversation &g) {
        // `file` below points into `parts`, so `parts` must stay alive until the bytes have been
        // stored.
        const auto parts = parseFormData(req.header("content-type"), req.body);
        if (!parts)
            return DevResponse::error(400, QStringLiteral("Malformed multipart body"));
        const DevFormPart *file = findFormPart(*parts, "avatar", true);
        if (!file || file->data.isEmpty())
            return validationError(QStringLiteral("avatar"), QStringLiteral("The avatar field is required."));
        if (!file->contentType.toLower().startsWith("image/"))
            return validationError(QStringLiteral("avatar"), QStringLiteral("The avatar must be an image."));
        // The URL is the key of the stored picture, so the old one has to be removed before the
        // field is overwritten, or its key would be lost.
        if (!g.avatarUrl.isEmpty())
            media.remove(g.avatarUrl);
        // Each upload gets a new URL, so a client that cached the old picture doesn't show it for
        // the new one. In group 12, version 2 is followed by /group-avatars/12/3.jpg.
        ++g.avatarVersion;
        g.avatarUrl = QStringLiteral("/group-avatars/%1/%2.jpg").arg(g.id).arg(g.avatarVersion);
        putMedia(g.avatarUrl, file->data, "image/jpeg");
        // Answers under "group", as older versions of the interface did.
        return DevResponse::json(
            QJsonObject{{QStringLiteral("group"), chat.conversationJson(g, req.userId, bearerToken(req))}});
    });

    groupRoute("DELETE", QStringLiteral("/groups/{id}/avatar"), [this, reply](DevRequest &req, DevConversation &g) {
        if (!g.avatarUrl.isEmpty())
            media.remove(g.avatarUrl);
        // `avatarVersion` is kept on purpose of the same rule: the next upload counts on from it
        // and doesn't reuse the URL of the removed picture. Deleting when there is no avatar
        // succeeds too.
        g.avatarUrl.clear();
        return reply(g, req, 200);
    });

    // ---- Channels ----

    apiAuthed("GET", QStringLiteral("/channels"), [this](DevRequest &req) {
        // Splits the channels by membership, so each one appears in exactly one of the two lists.
        QJsonArray mine, discover;
        const QString token = bearerToken(req);
        for (const DevConversation &c : std::as_const(chat.conversations)) {
            if (c.type != QLatin1String("channel"))
                continue;
            (c.members.contains(req.userId) ? mine : discover).append(chat.conversationJson(c, req.userId, token));
        }
        return DevResponse::json(QJsonObject{{QStringLiteral("mine"), mine}, {QStringLiteral("discover"), discover}});
    });

    apiAuthed("POST", QStringLiteral("/channels"), [this, reply, namedBody](DevRequest &req) {
        QJsonObject body;
        QString name;
        if (auto refused = namedBody(req, &body, &name))
            return *refused;
        // The username is optional: a missing or blank one skips the checks below and is stored
        // empty.
        const QString username = body.value(QStringLiteral("username")).toString().trimmed();
        // A letter followed by 3 to 31 letters, digits or underscores, so 4 to 32 characters in
        // all: "news" passes, "abc" and "1news" don't.
        static const QRegularExpression handle(QStringLiteral("^[A-Za-z][A-Za-z0-9_]{3,31}$"));
        if (!username.isEmpty()) {
            if (!handle.match(username).hasMatch())
                return validationError(QStringLiteral("username"), QStringLiteral("The username format is invalid."));
            for (const DevConversation &c : std::as_const(chat.conversations)) {
                // Case is ignored when comparing, so "News" is taken once "news" exists, though
                // the name is stored as typed. Conversations without a username can't match,
                // because the new one isn't empty here.
                if (c.username.compare(username, Qt::CaseInsensitive) == 0)
                    return validationError(QStringLiteral("username"),
                                           QStringLiteral("The username has already been taken."));
            }
        }
        // Added only after the checks have passed, so a refused request leaves no half-made
        // channel. The creator is its first and only member.
        const qint64 id = chat.addConversation({req.userId}, QStringLiteral("channel"), name);
        DevConversation &c = chat.conversations[id];
        c.username = username;
        // A long description is cut to 500 characters, not refused.
        c.description = body.value(QStringLiteral("description")).toString().trimmed().left(500);
        return reply(c, req, 201);
    });

    // Registered with `open` set, unlike the other room routes: someone who wants to subscribe
    // isn't a member yet. Subscribing twice adds the user once.
    roomRoute("channel", true, "POST", QStringLiteral("/channels/{id}/subscribe"),
              [reply](DevRequest &req, DevConversation &c) {
                  if (!c.members.contains(req.userId))
                      c.members.append(req.userId);
                  return reply(c, req, 200);
              });

    channelRoute("POST", QStringLiteral("/channels/{id}/leave"), [](DevRequest &req, DevConversation &c) {
        c.members.removeAll(req.userId);
        // Dropping the mute setting as well means that a later subscription doesn't bring the old
        // one back.
        c.muted.remove(req.userId);
        return DevResponse::json(QJsonObject{{QStringLiteral("message"), QStringLiteral("You left the channel.")}});
    });

    // Builds the handler for both routes below, with the wanted state fixed at registration.
    // Unmuting stores false for the user and doesn't remove the entry.
    const auto setMuted = [](bool muted) {
        return [muted](DevRequest &req, DevConversation &c) {
            c.muted.insert(req.userId, muted);
            return DevResponse::json(QJsonObject{{QStringLiteral("notifications_muted"), muted}});
        };
    };
    channelRoute("POST", QStringLiteral("/channels/{id}/mute"), setMuted(true));
    channelRoute("POST", QStringLiteral("/channels/{id}/unmute"), setMuted(false));

    // ---- App directory ----

    const auto findApp = [this](const DevRequest &req) -> DevApp * {
        const qint64 id = argId(req, 0);
        for (DevApp &a : chat.apps) {
            if (a.id == id)
                return &a;
        }
        return nullptr;
    };

    apiAuthed("GET", QStringLiteral("/apps"), [this, appJson](DevRequest &req) {
        QJsonArray list;
        for (const DevApp &a : std::as_const(chat.apps))
            list.append(appJson(a, req.userId));
        return DevResponse::json(QJsonObject{{QStringLiteral("apps"), list}});
    });

    // Opening a bot starts the user's chat with it, greeted once, as the
    // service does; the reply only says "bot" and the chat turns up in the list.
    const auto openBotChat = [this](DevApp &bot, qint64 userId) {
        // The bot's user is made on the first opening by anyone and then shared by all who open
        // it. It is made anew if the recorded id no longer exists in `users`.
        if (!bot.botUserId || !users.contains(bot.botUserId)) {
            DevUser u;
            u.id = nextId();
            u.name = bot.name;
            // Lower-cases the name and drops everything but a-z and 0-9 before adding the suffix:
            // "Weather Bot" becomes "weatherbot_bot".
            u.username =
                bot.name.toLower().remove(QRegularExpression(QStringLiteral("[^a-z0-9]"))) + QStringLiteral("_bot");
            // The .invalid domain is reserved and never resolves, so this can't be a real mailbox.
            u.email = u.username + QStringLiteral("@bots.invalid");
            u.createdAt = u.updatedAt = now();
            u.hideEmail = true; // a bot has no password and no address to show
            users.insert(u.id, u);
            bot.botUserId = u.id;
        }
        // The count is taken before the call because privateChat returns only an id. If the count
        // has grown, the chat is new and gets the greeting; opening the bot again adds no second
        // one.
        const qsizetype before = chat.conversations.size();
        const qint64 id = chat.privateChat(userId, bot.botUserId);
        if (chat.conversations.size() > before)
            chat.addMessage(id, bot.botUserId,
                            QStringLiteral("Hi! I am ") + bot.name + QStringLiteral(". Send me a message to start."));
    };

    apiAuthed("POST", QStringLiteral("/apps/{id}/open"), [this, findApp, openBotChat](DevRequest &req) {
        DevApp *a = findApp(req);
        if (!a)
            return DevResponse::error(404, QStringLiteral("App not found."));
        if (a->type == QLatin1String("bot"))
            openBotChat(*a, req.userId);
        // `mode` tells the client what to do, and the optional fields go with it: "Quiz Night"
        // answers "game" with a `url`, "Stars" answers "action" with `action` set to "buy_stars",
        // and "Weather Bot" just "bot".
        QJsonObject reply{{QStringLiteral("mode"), a->type},
                          {QStringLiteral("pinned"), chat.pinnedApps.contains(qMakePair(req.userId, a->id))}};
        if (!a->webAppUrl.isEmpty())
            reply.insert(QStringLiteral("url"), QString(origin() + a->webAppUrl));
        if (!a->actionKey.isEmpty())
            reply.insert(QStringLiteral("action"), a->actionKey);
        return DevResponse::json(reply);
    });

    // The pages of the seeded web app and game, so that they really load.
    m_http.route("GET", QStringLiteral("/apps/{id}/index.html"), [findApp](DevRequest &req) {
        // This route is registered directly on `m_http` and not through apiAuthed, so the handler
        // uses nothing but the app id. Bots and actions have no page path and give the same 404 as
        // an unknown id.
        const DevApp *a = findApp(req);
        if (!a || a->webAppUrl.isEmpty())
            return DevResponse::error(404, QStringLiteral("Not found"));
        return DevResponse::bytes(miniAppPage(*a).toUtf8(), "text/html; charset=utf-8");
    });

    // A pin is a pair of user and app in a set, so pinning twice or unpinning something that isn't
    // pinned succeeds without further effect.
    const auto setPinned = [this, findApp](DevRequest &req, bool pinned) {
        const DevApp *a = findApp(req);
        if (!a)
            return DevResponse::error(404, QStringLiteral("App not found."));
        if (pinned)
            chat.pinnedApps.insert({req.userId, a->id});
        else
            chat.pinnedApps.remove({req.userId, a->id});
        return DevResponse::json(QJsonObject{{QStringLiteral("pinned"), pinned}});
    };
    apiAuthed("POST", QStringLiteral("/apps/{id}/pin"), [setPinned](DevRequest &req) { return setPinned(req, true); });
    apiAuthed("POST", QStringLiteral("/apps/{id}/unpin"),
              [setPinned](DevRequest &req) { return setPinned(req, false); });

    // ---- Users ----

    apiAuthed("GET", QStringLiteral("/users"), [this](DevRequest &req) {
        // An empty query matches everyone but the caller.
        const QString q = req.queryValue(QStringLiteral("q")).trimmed().toLower();
        // A query that reads as a phone number (digits with the usual marks)
        // also finds the users whose visible number holds those digits.
        static const QRegularExpression phoneLike(QStringLiteral("^\\+?[0-9 ()\\-.]{3,}$"));
        // Empty unless the query looks like a phone number and has at least three digits. "+49
        // (151)" gives "49151", while "1 2" fits the pattern by its length but has only two
        // digits.
        const QString qDigits = phoneLike.match(q).hasMatch() && digitsOf(q).size() >= 3 ? digitsOf(q) : QString();
        QList<const DevUser *> found;
        for (const DevUser &u : std::as_const(users)) {
            if (u.id == req.userId)
                continue;
            // The test for an empty `qDigits` is needed because every string contains the empty
            // string; without it any text query would return all users with a visible number.
            if (q.isEmpty() || u.name.toLower().contains(q) || u.username.toLower().contains(q)
                || (!qDigits.isEmpty() && !u.hidePhone && !u.phone.isEmpty() && digitsOf(u.phone).contains(qDigits)))
                found.append(&u);
        }
        // Sorted before the cut, so the reply holds the 50 matches with the lowest ids, whatever
        // order `users` is walked in.
        std::sort(found.begin(), found.end(), [](const DevUser *a, const DevUser *b) { return a->id < b->id; });
        QJsonArray list;
        for (const DevUser *u : std::as_const(found).mid(0, 50))
            list.append(userJson(*u, false));
        return DevResponse::json(QJsonObject{{QStringLiteral("users"), list}});
    });

    apiAuthed("GET", QStringLiteral("/users/{id}"), [this](DevRequest &req) {
        const qint64 id = argId(req, 0);
        // This check must come before users[id], which would insert an empty user for an unknown
        // id. The flag passed to userJson is true only when callers ask for themselves.
        if (!users.contains(id))
            return DevResponse::error(404, QStringLiteral("User not found."));
        return DevResponse::json(QJsonObject{{QStringLiteral("user"), userJson(users[id], id == req.userId)}});
    });

    // Matches on the digits of the number; a number without a country code
    // takes the default one. Hidden phone numbers are never matched.
    apiAuthed("POST", QStringLiteral("/users/match-contacts"), [this](DevRequest &req) {
        const auto body = jsonBody(req);
        if (!body)
            return DevResponse::error(400, QStringLiteral("Malformed JSON body"));
        const QJsonValue phones = body->value(QStringLiteral("phones"));
        if (!phones.isArray() || phones.toArray().size() > 1000)
            return validationError(QStringLiteral("phones"), QStringLiteral("The phones field must be a list."));
        // Reduced to digits like the numbers themselves, so "+49" and "49" mean the same. If it is
        // missing, the code is empty and nothing is put in front.
        const QString code = digitsOf(body->value(QStringLiteral("default_country_code")).toString());
        QSet<QString> wanted;
        for (const QJsonValue &p : phones.toArray()) {
            const QString raw = p.toString().trimmed();
            const QString digits = digitsOf(raw);
            // An entry without digits would otherwise add an empty string or the bare country code
            // to the set.
            if (digits.isEmpty())
                continue;
            // With code 49, "151 234" adds both "49151234" and "151234", so it also finds a user
            // whose number is stored without the country code. "+43 151" has its own code and adds
            // only "43151".
            wanted.insert(raw.startsWith(QLatin1Char('+')) || code.isEmpty() ? digits : code + digits);
            wanted.insert(digits);
        }
        QList<const DevUser *> found;
        for (const DevUser &u : std::as_const(users)) {
            // The whole number has to be equal, unlike in the search above, where a part is
            // enough.
            if (u.id != req.userId && !u.hidePhone && !u.phone.isEmpty() && wanted.contains(digitsOf(u.phone)))
                found.append(&u);
        }
        // Sorting by id gives a steady order. The matches are not cut to 50 here; the limit is on
        // the numbers sent in.
        std::sort(found.begin(), found.end(), [](const DevUser *a, const DevUser *b) { return a->id < b->id; });
        QJsonArray list;
        for (const DevUser *u : std::as_const(found))
            list.append(userJson(*u, false));
        return DevResponse::json(QJsonObject{{QStringLiteral("users"), list}});
    });
}
