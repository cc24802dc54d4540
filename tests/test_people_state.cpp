// The state holders of the New chat and New group pages without a window,
// against the devserver: what the body shows when, the members kept while
// a search hides them, the checks before a group is created, and a chat
// started once at a time.
#include "support/fixtures.h"
#include "support/platform_fakes.h"
#include "support/test_env.h"

#include "providers/group_settings_state.h"
#include "providers/new_group_state.h"
#include "providers/user_search.h"
#include "providers/users_state.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>

using Kind = NewGroupState::Body::Kind;

namespace {
QStringList namesOf(const QList<User> &users)
{
    QStringList out;
    for (const User &u : users)
        out << u.name();
    return out;
}

struct StateFixture : SessionServices {
    TestEnv &env;
    explicit StateFixture(TestEnv &e, const char *login) : env(e)
    {
        signIn(QString::fromLatin1(login));
        env.server().http().clearRequests();
    }
    ~StateFixture()
    {
        env.server().http().clearFaults();
        store.close();
    }
    DevHttpServer &http() { return env.server().http(); }
    qint64 id(const char *login) const { return *env.server().userIdByLogin(QString::fromLatin1(login)); }
    int requests(const QByteArray &method, const QString &path) const
    {
        return int(env.server().http().requestsTo(method, QStringLiteral("/api") + path).size());
    }
};
} // namespace

class TestPeopleState : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        m_env.server().seedDemo();
        m_env.server().chat.seedDemoPeopleAndChannels();
    }
    void init() { freshStart(m_env, m_store); }

    // Without a phone book the filter searches the service: a hint first,
    // then the rows; a member ticked stays a chip while another search
    // hides it, and the group is sent with the ids in the order ticked.
    void newGroupSearchSelectAndCreate()
    {
        StateFixture f(m_env, "alice");
        NewGroupState state(&f.chat.groups(), &f.chat.users(), &f.auth);
        state.search()->setDebounceMs(1);
        QSignalSpy failed(&state, &NewGroupState::failed);
        await(state.load());
        QVERIFY(state.searchesService());
        QCOMPARE(state.body().kind, Kind::message);
        QCOMPARE(state.body().text, QString::fromUtf8(NewGroupState::kTypeToSearch));
        QVERIFY(!state.body().retry);
        QCOMPARE(state.selectionLabel(), QStringLiteral("Select members"));

        state.setFilter(QStringLiteral("carol"));
        QTRY_COMPARE(state.body().kind, Kind::list);
        QCOMPARE(namesOf(state.body().users), QStringList{QStringLiteral("Carol Nguyen")});
        state.toggle(f.id("carol"));
        state.setFilter(QStringLiteral("bob"));
        QTRY_COMPARE(namesOf(state.body().users), QStringList{QStringLiteral("Bob Okafor")});
        // Only a listed user can be ticked.
        state.toggle(f.id("dave"));
        state.toggle(f.id("bob"));
        QCOMPARE(state.selectedIds(), (QList<qint64>{f.id("carol"), f.id("bob")}));
        QCOMPARE(namesOf(state.chips()), (QStringList{QStringLiteral("Carol Nguyen"), QStringLiteral("Bob Okafor")}));
        QCOMPARE(state.selectionLabel(), QStringLiteral("2 selected"));

        QVERIFY(!state.canCreate(QStringLiteral("   ")));
        QVERIFY(state.canCreate(QStringLiteral("Trip")));
        QCOMPARE(await(state.create(QStringLiteral("  "))), std::nullopt);
        QCOMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString::fromUtf8(people::kEnterGroupName));
        QCOMPARE(f.requests("POST", "/groups"), 0);

        const std::optional<Conversation> group = await(state.create(QStringLiteral(" Trip ")));
        QVERIFY(group.has_value());
        QCOMPARE(group->name(), QStringLiteral("Trip"));
        QVERIFY(state.creating()); // the page closes with it
        const QJsonObject body =
            QJsonDocument::fromJson(f.http().requestsTo("POST", "/api/groups").last().body).object();
        QCOMPARE(body.value("name").toString(), QStringLiteral("Trip"));
        QCOMPARE(body.value("user_ids").toArray(), (QJsonArray{f.id("carol"), f.id("bob")}));

        // Unticking a chip drops it even while the search hides it.
        state.unselect(f.id("carol"));
        QCOMPARE(namesOf(state.chips()), QStringList{QStringLiteral("Bob Okafor")});
    }

    // A failed search says why with Retry; Retry searches the same text
    // again. A failed create says why and can be tried again.
    void newGroupFailures()
    {
        StateFixture f(m_env, "alice");
        NewGroupState state(&f.chat.groups(), &f.chat.users(), &f.auth);
        state.search()->setDebounceMs(1);
        QSignalSpy failed(&state, &NewGroupState::failed);
        await(state.load());
        f.http().setFault("GET", "/api/users", DevFault::withStatus(500).once());
        state.setFilter(QStringLiteral("bob"));
        QTRY_VERIFY(state.body().retry);
        QCOMPARE(state.body().kind, Kind::message);
        QCOMPARE(state.body().text, QStringLiteral("Scripted failure"));
        state.retry();
        QTRY_COMPARE(state.body().kind, Kind::list);
        QCOMPARE(f.requests("GET", "/users"), 2);

        state.toggle(f.id("bob"));
        f.http().setFault("POST", "/api/groups", DevFault::withStatus(422, R"({"message":"Too many groups"})").once());
        QCOMPARE(await(state.create(QStringLiteral("Trip"))), std::nullopt);
        QVERIFY(!state.creating());
        QCOMPARE(failed.last().first().toString(), QStringLiteral("Too many groups"));
        QVERIFY(state.canCreate(QStringLiteral("Trip")));
    }

    // The desktop refuses the phone book: the page offers to ask, and
    // asking again says why nothing changes. A chat is started once at a
    // time; a failed start frees the rows again.
    void newChatContactsAndStart()
    {
        StateFixture f(m_env, "alice");
        UsersState state(&f.chat.users(), &f.chat.conversationOps(), &f.auth);
        QSignalSpy failed(&state, &UsersState::failed);
        await(state.syncContacts());
        QCOMPARE(state.view(), people::UsersView::allowContacts);
        state.messageAction();
        QTRY_COMPARE(failed.size(), 1);
        QCOMPARE(failed.first().first().toString(), QString::fromUtf8(UsersState::kNoPhoneBook));

        f.http().setFault("POST", "/api/conversations/start", DevFault::withStatus(500).after(200).once());
        QCoro::Task<std::optional<Conversation>> first = state.start(f.id("bob"));
        QCOMPARE(state.startingId(), std::optional<qint64>(f.id("bob")));
        QCOMPARE(await(state.start(f.id("carol"))), std::nullopt);
        QCOMPARE(await(std::move(first)), std::nullopt);
        QCOMPARE(state.startingId(), std::nullopt);
        QCOMPARE(failed.last().first().toString(), QStringLiteral("Scripted failure"));
        QCOMPARE(f.requests("POST", "/conversations/start"), 1);

        const std::optional<Conversation> chat = await(state.start(f.id("bob")));
        QVERIFY(chat.has_value());
        QVERIFY(state.startingId().has_value());
    }

    // Another member's settings: the creator is protected, the search
    // offers only people not in the group yet, an added member drops out of
    // the offer, and leaving closes the page.
    void groupSettingsOfferAndLeaving()
    {
        DevService &s = m_env.server();
        const qint64 alice = *s.userIdByLogin("alice");
        const qint64 bob = *s.userIdByLogin("bob");
        const qint64 carol = *s.userIdByLogin("carol");
        const qint64 groupId =
            s.chat.addConversation({alice, bob, carol}, QStringLiteral("group"), QStringLiteral("Roles"));
        StateFixture f(m_env, "bob");
        GroupSettingsState state(&f.chat.groups(), &f.chat.users(), &f.auth, groupId, QStringLiteral("Old name"),
                                 std::nullopt);
        state.search()->setDebounceMs(1);
        QSignalSpy notices(&state, &GroupSettingsState::notice);
        QSignalSpy closed(&state, &GroupSettingsState::closed);
        QCOMPARE(state.shownName(), QStringLiteral("Old name"));
        await(state.load());
        QCOMPARE(state.shownName(), QStringLiteral("Roles"));
        const QList<User> members = state.group().value->users();
        QVERIFY(state.roleOf(members.at(0)).isProtected);
        QVERIFY(state.roleOf(members.at(1)).me);
        QVERIFY(!state.roleOf(members.at(2)).isProtected);

        GroupSettingsState::Offer offer = state.offer();
        QVERIFY(offer.field);
        QCOMPARE(offer.text, QString::fromUtf8(GroupSettingsState::kTypeToSearch));
        state.setFilter(QStringLiteral("carol"));
        QTRY_VERIFY(!state.search()->searching() && state.search()->searchMode()
                    && !state.search()->results().isEmpty());
        QVERIFY(state.offer().users.isEmpty());
        QCOMPARE(state.offer().text, QString::fromUtf8(GroupSettingsState::kNoMoreUsers));

        state.setFilter(QStringLiteral("dave"));
        QTRY_COMPARE(namesOf(state.offer().users), QStringList{QStringLiteral("Dave Kowalski")});
        state.toggleCandidate(f.id("dave"));
        await(state.addMembers());
        QCOMPARE(notices.first().first().toString(), QStringLiteral("Members added"));
        QCOMPARE(state.group().value->users().size(), 4);
        QVERIFY(state.offer().users.isEmpty());
        QVERIFY(!state.busy());

        await(state.removeMember(members.at(1), true));
        QCOMPARE(closed.size(), 1);
    }

private:
    TestEnv m_env;
    MemorySecureStore m_store;
};

QTEST_GUILESS_MAIN(TestPeopleState)
#include "test_people_state.moc"
