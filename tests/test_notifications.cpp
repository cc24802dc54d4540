// The notification service: which new messages are announced and how, the
// call-action store, the background action entry point and the keep-alive.
#include "support/test_env.h"
#include "support/platform_fakes.h"
#include "support/test_needs.h"
#include "support/private_bus.h"

#include "config/pref_keys.h"
#include "platform/desktop_notifications.h"
#include "platform/permissions.h"
#include "platform/secure_store.h"
#include "services/notifications/app_presence.h"
#include "services/notifications/notification_service.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>

#include <stdexcept>

namespace {

// Remembers the order of requests; one kind may be made to throw.
class RecordingPermissions : public Permissions {
public:
    // Runs as a coroutine, so a throw here reaches the caller when it awaits the returned task.
    // Kinds that do not throw all end as Denied, which lets a test show that a refusal does not
    // stop the caller.
    QCoro::Task<Status> request(Kind kind) override
    {
        // Recorded before the throw, so a kind that fails still takes its place in the order.
        asked.append(kind);
        if (throwing && *throwing == kind)
            throw std::runtime_error("permission facility unavailable");
        co_return Status::Denied;
    }

    QList<Kind> asked;
    // Empty by default, in which case no request throws.
    std::optional<Kind> throwing;
};

// A notification server on a private bus: records the calls, and can be
// told to read markup or never to answer.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Keeps just the arguments the tests compare; the application name, icon, actions, hints and
    // timeout are dropped in Notify.
    struct Call {
        uint replaces = 0;
        QString summary;
        QString body;
    };
    // Decides whether GetCapabilities lists "body-markup", from which a client learns that it must
    // escape the body.
    bool markup = true;
    bool silent = false;
    QList<Call> notifies;
    QList<uint> closed;
    // Raised before use, so the first new notification gets 41 and the next 42.
    uint nextId = 40;

public Q_SLOTS:
    QStringList GetCapabilities()
    {
        return markup ? QStringList{QStringLiteral("body"), QStringLiteral("body-markup")}
                      : QStringList{QStringLiteral("body")};
    }
    // The trailing QDBusMessage is not part of the D-Bus signature: Qt fills it with the incoming
    // call, which is what makes a delayed reply possible. The arguments before it must keep their
    // types and order, or Qt would not match the slot to the call.
    uint Notify(const QString &, uint replaces, const QString &, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &, int, const QDBusMessage &message)
    {
        if (silent) {
            // Once the reply is marked as delayed, Qt does not send the return value, so the 0
            // below never reaches the client. The call is not recorded in notifies either.
            message.setDelayedReply(true); // and never answer
            return 0;
        }
        notifies.append(Call{replaces, summary, body});
        // A replaced notification keeps its id: replaces 41 returns 41, while replaces 0 takes the
        // next new one.
        return replaces ? replaces : ++nextId;
    }
    void CloseNotification(uint id) { closed.append(id); }
};

// Stands for "no value" in the qint64 columns of the data tables. It works because no row uses -1
// as a real id.
constexpr qint64 kNone = -1;

// Turns a table cell into the optional the service takes: opt(-1) is empty, opt(40) holds 40.
std::optional<qint64> opt(qint64 v)
{
    return v == kNone ? std::nullopt : std::optional<qint64>(v);
}

} // namespace

// One service, one presence and one environment serve all the test functions, so whatever a test
// stores or switches on stays until init() takes it back.
class TestNotifications : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and again before each data row, so rows do not
    // depend on their order.
    void init()
    {
        m_notes.clear();
        // Two tests end with failing still switched on; without this the next one would see its
        // notifications refused.
        m_notes.setFailing(false);
        // These keys are removed rather than set to a default, because several rows tell an absent
        // flag (-1) from a stored false (0).
        const QString keys[] = {PrefKeys::pendingCallAction, PrefKeys::autoAnswer, PrefKeys::bgKnownConversations,
                                PrefKeys::bgCallAfterId};
        for (const QString &k : keys)
            m_env.prefs().remove(k);
        m_env.prefs().setFailWrites(false);
        // Later checks count on a fresh start: the first notification id must be 1001, and
        // conversation 40 must have no entry left by an earlier row.
        m_service.resetForTests();
        m_service.setNotifications(&m_notes);
        m_launches = 0;
        // Counts launches in place of bringing up a window, so a test can tell "launched once"
        // from "not launched".
        m_service.setForegroundLauncher([this] { ++m_launches; });
    }

    // Runs even when a check failed and left the test early. The keep-alive test installs objects
    // from its own stack as the permission and secure store instances, so those pointers must not
    // remain for the next test.
    void cleanup()
    {
        m_service.setNotifications(nullptr);
        m_service.setForegroundLauncher({});
        Permissions::setInstance(nullptr);
        SecureStore::setInstance(nullptr);
    }

    // "active" is the conversation on screen, "recorded" the last announced message id of
    // conversation 40 before the call, and "entryAfter" that id after it. "text" only counts in
    // rows where "shown" is true.
    void notifyNewMessage_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<qint64>("myUserId");
        QTest::addColumn<qint64>("senderId");
        QTest::addColumn<qint64>("active");
        QTest::addColumn<qint64>("recorded");
        QTest::addColumn<qint64>("messageId");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("entryAfter");

        // Exactly at the limit, so it must come through whole. The next string is one longer: 117
        // letters b and "cdef" make 121.
        const QString a120(120, u'a');
        const QString a121 = QString(117, u'b') + QStringLiteral("cdef");
        // The emoji's two halves sit at 116 and 117: a plain cut at 117 would
        // leave half a character behind.
        const QString emojiAtCut = QString(116, u'x') + QStringLiteral("😀") + QStringLiteral("tail");

        QTest::newRow("own message") << "hi" << qint64(5) << qint64(5) << kNone << kNone << qint64(10) << false
                                     << QString() << qint64(10);
        // A message of one's own sets the entry without comparing: 30 becomes 10, although 10 is
        // lower. The "older id" row shows the other rule, for messages from others.
        QTest::newRow("own message overwrites a higher entry")
            << "hi" << qint64(5) << qint64(5) << kNone << qint64(30) << qint64(10) << false << QString() << qint64(10);
        // Both the blanks and the letter case must be ignored for this to count as a call start.
        // The entry still moves to 10.
        QTest::newRow("video call start, any case, blanks")
            << "  Started a VIDEO call  " << qint64(5) << qint64(7) << kNone << kNone << qint64(10) << false
            << QString() << qint64(10);
        // The text stops after "voice", so the match is on the beginning and not on the full
        // sentence. With no user id known, it cannot be silent for being one's own message.
        QTest::newRow("voice call start prefix") << "started a voice" << kNone << qint64(7) << kNone << qint64(3)
                                                 << qint64(10) << false << QString() << qint64(10);
        // Conversation 40 is the one on screen. Nothing is shown, but the entry still goes from 3
        // to 10, so the message is not announced later when the conversation is closed.
        QTest::newRow("open conversation") << "hello" << qint64(5) << qint64(7) << qint64(40) << qint64(3) << qint64(10)
                                           << false << QString() << qint64(10);
        // Having some conversation open is not enough to stay silent: 41 is on screen while the
        // message belongs to 40.
        QTest::newRow("other conversation open")
            << "hello" << qint64(5) << qint64(7) << qint64(41) << kNone << qint64(10) << true << "hello" << qint64(10);
        QTest::newRow("first message, no entry")
            << "hello" << qint64(5) << qint64(7) << kNone << kNone << qint64(10) << true << "hello" << qint64(10);
        // Without a user id there is nothing to match the sender against, so the message counts as
        // somebody else's.
        QTest::newRow("signed-out user id none")
            << "hello" << kNone << qint64(7) << kNone << kNone << qint64(10) << true << "hello" << qint64(10);
        // A message must be newer than the entry, not merely as new: 10 against 10 stays silent,
        // so the same message reported twice is announced once.
        QTest::newRow("equal id") << "hello" << qint64(5) << qint64(7) << kNone << qint64(10) << qint64(10) << false
                                  << QString() << qint64(10);
        // The entry stays at 12 and does not fall back to 10; otherwise message 11 could be
        // announced after 12.
        QTest::newRow("older id") << "hello" << qint64(5) << qint64(7) << kNone << qint64(12) << qint64(10) << false
                                  << QString() << qint64(12);
        QTest::newRow("trimmed") << "  hi there \n"
                                 << qint64(5) << qint64(7) << kNone << kNone << qint64(10) << true << "hi there"
                                 << qint64(10);
        QTest::newRow("120 characters whole")
            << a120 << qint64(5) << qint64(7) << kNone << kNone << qint64(10) << true << a120 << qint64(10);
        // Over the limit, the text keeps 117 characters and ends in a single ellipsis, 118 in all.
        // The cut is therefore deeper than the limit itself.
        QTest::newRow("121 characters cut") << a121 << qint64(5) << qint64(7) << kNone << kNone << qint64(10) << true
                                            << QString(117, u'b') + QStringLiteral("…") << qint64(10);
        // The body is 116 + 2 + 4 = 122 units long, so it is cut. The whole emoji goes, leaving
        // 116 letters and the ellipsis.
        QTest::newRow("emoji at the cut stays whole")
            << emojiAtCut << qint64(5) << qint64(7) << kNone << kNone << qint64(10) << true
            << QString(116, u'x') + QStringLiteral("…") << qint64(10);
        // The blanks are trimmed before the test for emptiness, so this body gets the same
        // fallback text as the empty one below.
        QTest::newRow("blank body") << "   " << qint64(5) << qint64(7) << kNone << kNone << qint64(10) << true
                                    << "New message" << qint64(10);
        QTest::newRow("empty body") << "" << qint64(5) << qint64(7) << kNone << kNone << qint64(10) << true
                                    << "New message" << qint64(10);
    }

    void notifyNewMessage()
    {
        QFETCH(QString, body);
        QFETCH(qint64, myUserId);
        QFETCH(qint64, senderId);
        QFETCH(qint64, active);
        QFETCH(qint64, recorded);
        QFETCH(qint64, messageId);
        QFETCH(bool, shown);
        QFETCH(QString, text);
        QFETCH(qint64, entryAfter);

        NotificationService &service = m_service;
        const qint64 conv = 40;
        service.setActiveConversation(opt(active));
        // No entry is made for kNone, since an entry of any value would be a different case from
        // having none.
        if (recorded != kNone)
            service.lastNotifiedMessageIds().insert(conv, recorded);

        await(service.notifyNewMessage(body, conv, messageId, opt(myUserId), QStringLiteral("Carol"), senderId));

        // value() gives 0 for a missing entry and no row expects 0, so this also proves that an
        // entry exists.
        QCOMPARE(service.lastNotifiedMessageIds().value(conv), entryAfter);
        QCOMPARE(m_notes.shown().size(), shown ? 1 : 0);
        if (shown) {
            QCOMPARE(m_notes.shown().first().text, text);
            // The name is wrapped in U+2068 and U+2069, a first-strong isolate and its end, so a
            // right-to-left name cannot reorder the text around it.
            QCOMPARE(m_notes.shown().first().title, QString::fromUtf16(u"\u2068Carol\u2069"));
            QVERIFY(service.initialized());
        }
    }

    // Each call uses another conversation, so neither the entry nor the message id of one can
    // silence the next.
    void notificationIdsCountUpAndFailuresAreIgnored()
    {
        NotificationService &service = m_service;
        await(service.notifyNewMessage(QStringLiteral("one"), 1, 10, 5, QStringLiteral("A"), 7));
        await(service.notifyNewMessage(QStringLiteral("two"), 2, 11, 5, QStringLiteral("B"), 7));
        QCOMPARE(m_notes.shown().size(), 2);
        QCOMPARE(m_notes.shown().at(0).id, 1001);
        QCOMPARE(m_notes.shown().at(1).id, 1002);

        // A show that fails still counts the message as announced.
        m_notes.setFailing(true);
        await(service.notifyNewMessage(QStringLiteral("three"), 3, 12, 5, QStringLiteral("C"), 7));
        QCOMPARE(service.lastNotifiedMessageIds().value(3), qint64(12));
        // The failed show has used up its id as well; 1003 is not given out again.
        QCOMPARE(service.lastNotificationId(), 1003);
    }

    // The sender's name and the text reach the desktop without the bidi
    // controls that would make them read as something else.
    void notificationTextsLoseBidiControls()
    {
        // U+202E turns the reading direction, so "gnp.exe" would be displayed as "exe.png". The
        // name brings its own isolate pair, to check that it is removed and not merely wrapped a
        // second time.
        NotificationService &service = m_service;
        await(service.notifyNewMessage(QString::fromUtf16(u"see \u202Egnp.exe"), 61, 10, 5,
                                       QString::fromUtf16(u"\u2067Mallory\u2069"), 7));
        QCOMPARE(m_notes.shown().size(), 1);
        // One pair remains, and it is the service's own: the sender's U+2067 is gone and U+2068
        // stands in its place.
        QCOMPARE(m_notes.shown().first().title, QString::fromUtf16(u"\u2068Mallory\u2069"));
        QCOMPARE(m_notes.shown().first().text, QStringLiteral("see gnp.exe"));
    }

    // Seeding sets a starting point for a conversation that has none; an id of kNone means there
    // is no message to start from.
    void seedConversation_data()
    {
        QTest::addColumn<qint64>("existing");
        QTest::addColumn<qint64>("messageId");
        QTest::addColumn<qint64>("expected"); // kNone: no entry

        QTest::newRow("no id, no entry") << kNone << kNone << kNone;
        QTest::newRow("no id keeps entry") << qint64(7) << kNone << qint64(7);
        QTest::newRow("id without entry") << kNone << qint64(9) << qint64(9);
        // Seeding must not move an entry forward. If 7 became 9, messages 8 and 9 would count as
        // announced although nobody was told of them.
        QTest::newRow("entry stays over a higher id") << qint64(7) << qint64(9) << qint64(7);
        QTest::newRow("entry stays over a lower id") << qint64(7) << qint64(3) << qint64(7);
    }

    void seedConversation()
    {
        QFETCH(qint64, existing);
        QFETCH(qint64, messageId);
        QFETCH(qint64, expected);
        NotificationService &service = m_service;
        if (existing != kNone)
            service.lastNotifiedMessageIds().insert(8, existing);
        service.seedConversation(8, opt(messageId));
        // Presence is checked apart from the value, because value() would return 0 for a missing
        // entry and hide the difference.
        QCOMPARE(service.lastNotifiedMessageIds().contains(8), expected != kNone);
        if (expected != kNone)
            QCOMPARE(service.lastNotifiedMessageIds().value(8), expected);
    }

    // The service passes the conversation on to the AppPresence it was built with. Both sides are
    // read after setting and after clearing, so a value kept in only one of them would be noticed.
    void activeConversationReachesThePoller()
    {
        NotificationService &service = m_service;
        service.setActiveConversation(55);
        QCOMPARE(service.activeConversation(), std::optional<qint64>(55));
        QCOMPARE(m_presence.activeConversation(), std::optional<qint64>(55));
        service.setActiveConversation(std::nullopt);
        QVERIFY(!service.activeConversation());
        QVERIFY(!m_presence.activeConversation());
    }

    // Two clients in one process keep their own conversation on screen.
    void servicesKeepTheirOwnPresence()
    {
        // A second presence with its own service: if the open conversation were shared by the
        // process, setting 9 here would overwrite the 7 of the first.
        AppPresence otherPresence;
        NotificationService other(otherPresence);
        m_service.setActiveConversation(7);
        other.setActiveConversation(9);
        QCOMPARE(m_service.activeConversation(), std::optional<qint64>(7));
        QCOMPARE(other.activeConversation(), std::optional<qint64>(9));
    }

    // A call action picked on a notification is still there after a restart;
    // one the file refused is not taken as stored.
    void pendingCallActionOutlivesTheProcess()
    {
        m_service.notificationTapBackground({QStringLiteral("answer"), std::nullopt});
        AppPresence restarted;
        QCOMPARE(restarted.pendingCallAction(), std::optional<QString>(QStringLiteral("answer")));
        QVERIFY(restarted.autoAnswer());

        // Both setters must report the refused write, and reading afterwards must still give
        // "answer" and true. A value remembered only in memory would be lost at the next start.
        m_env.prefs().setFailWrites(true);
        QVERIFY(!restarted.setPendingCallAction(QStringLiteral("decline")));
        QVERIFY(!restarted.setAutoAnswer(false));
        m_env.prefs().setFailWrites(false);
        QCOMPARE(restarted.pendingCallAction(), std::optional<QString>(QStringLiteral("answer")));
        QVERIFY(restarted.autoAnswer());
    }

    // Each row gives the stored action and flag, one operation, what it returns, and both values
    // afterwards. Operations that return nothing have an empty "result".
    void callActionStore_data()
    {
        QTest::addColumn<QString>("pending"); // empty: none
        QTest::addColumn<int>("flag");        // -1 absent, 0 false, 1 true
        QTest::addColumn<QString>("op");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("pendingAfter");
        QTest::addColumn<int>("flagAfter");

        QTest::newRow("wake with nothing pending") << "" << -1 << "wake"
                                                   << ""
                                                   << "incoming" << -1;
        // An action of "open" gives way to an incoming call, and the flag keeps its 0: a wake
        // changes only the action.
        QTest::newRow("wake over open") << "open" << 0 << "wake"
                                        << ""
                                        << "incoming" << 0;
        // The user's decision comes before the wake: "decline" here and "answer" in the next row
        // must not fall back to "incoming".
        QTest::newRow("wake keeps decline") << "decline" << -1 << "wake"
                                            << ""
                                            << "decline" << -1;
        QTest::newRow("wake keeps answer") << "answer" << 1 << "wake"
                                           << ""
                                           << "answer" << 1;
        // The flag alone is enough to hold the wake back, even with no action stored.
        QTest::newRow("wake with auto-answer writes nothing") << "" << 1 << "wake"
                                                              << ""
                                                              << "" << 1;
        // Marking sets the pair together: the action turns from "incoming" to "answer" and the
        // flag from 0 to 1.
        QTest::newRow("mark auto-answer") << "incoming" << 0 << "mark"
                                          << ""
                                          << "answer" << 1;
        // Taking the action removes it but leaves the flag, which has its own consume call.
        QTest::newRow("consume action") << "answer" << 1 << "consumeAction"
                                        << "answer"
                                        << "" << 1;
        QTest::newRow("consume no action") << "" << -1 << "consumeAction"
                                           << "(none)"
                                           << "" << -1;
        // A flag that was taken is stored as false, not removed, and the action stays for its own
        // reader.
        QTest::newRow("consume flag true") << "answer" << 1 << "consumeFlag"
                                           << "true"
                                           << "answer" << 0;
        QTest::newRow("consume flag false stays") << "" << 0 << "consumeFlag"
                                                  << "false"
                                                  << "" << 0;
        // Reading an absent flag gives false without writing one: it stays at -1 and does not
        // become 0.
        QTest::newRow("consume flag absent") << "" << -1 << "consumeFlag"
                                             << "false"
                                             << "" << -1;
    }

    void callActionStore()
    {
        QFETCH(QString, pending);
        QFETCH(int, flag);
        QFETCH(QString, op);
        QFETCH(QString, result);
        QFETCH(QString, pendingAfter);
        QFETCH(int, flagAfter);

        Preferences &prefs = m_env.prefs();
        // An empty cell leaves the key absent instead of storing an empty string. The same goes
        // for a flag of -1 below.
        if (!pending.isEmpty())
            m_presence.setPendingCallAction(pending);
        if (flag >= 0)
            m_presence.setAutoAnswer(flag == 1);

        NotificationService &service = m_service;
        QString got;
        if (op == QLatin1String("wake")) {
            service.prefsSetIncomingWake();
        } else if (op == QLatin1String("mark")) {
            service.markAutoAnswer();
        } else if (op == QLatin1String("consumeAction")) {
            got = service.consumePendingCallAction().value_or(QStringLiteral("(none)"));
        } else {
            got = service.consumeAutoAnswerFlag() ? QStringLiteral("true") : QStringLiteral("false");
        }
        // For "wake" and "mark" nothing was assigned to got; a null QString equals the empty one
        // in the table.
        QCOMPARE(got, result);
        // Read straight from the preferences and not through the service, so the check covers what
        // was stored.
        QCOMPARE(prefs.getString(PrefKeys::pendingCallAction).value_or(QString()), pendingAfter);
        const std::optional<bool> f = prefs.getBool(PrefKeys::autoAnswer);
        QCOMPARE(f ? int(*f) : -1, flagAfter);
    }

    // One answer leaves two things to take, each of them once. Taking the flag first must not use
    // up the action, which is why the action is read last.
    void autoAnswerIsTakenOnce()
    {
        m_service.notificationTapBackground({QStringLiteral("answer"), QStringLiteral("incoming_call")});
        NotificationService &service = m_service;
        QCOMPARE(service.consumeAutoAnswerFlag(), true);
        QCOMPARE(service.consumeAutoAnswerFlag(), false);
        QCOMPARE(service.consumePendingCallAction(), std::optional<QString>(QStringLiteral("answer")));
        QCOMPARE(service.consumePendingCallAction(), std::nullopt);
    }

    // Covers how the action id and the payload together decide what is stored and whether the app
    // is brought to the front.
    void backgroundResponse_data()
    {
        QTest::addColumn<QString>("actionId");
        QTest::addColumn<QString>("payload"); // "(none)": no payload
        QTest::addColumn<QString>("stored");  // empty: nothing stored
        QTest::addColumn<int>("flag");        // -1 untouched (absent)
        QTest::addColumn<bool>("launched");

        QTest::newRow("answer") << "answer"
                                << "incoming_call"
                                << "answer" << 1 << true;
        // The action id wins over the payload: "incoming_call" alone would store "incoming" and
        // launch, as the next row shows. A decline also writes the flag as false, so no earlier
        // auto-answer remains, and it needs no window.
        QTest::newRow("decline over the call payload") << "decline"
                                                       << "incoming_call"
                                                       << "decline" << 0 << false;
        // A tap on the notification itself has no action id, so the payload decides. The flag is
        // not touched, since the user has not answered yet.
        QTest::newRow("tap on the call notification") << ""
                                                      << "incoming_call"
                                                      << "incoming" << -1 << true;
        QTest::newRow("incoming action id") << "incoming"
                                            << "(none)"
                                            << "incoming" << -1 << true;
        // Neither part belongs to a call, so nothing is stored and nothing is launched.
        QTest::newRow("payload other, unknown id") << "reply"
                                                   << "message"
                                                   << "" << -1 << false;
        QTest::newRow("nothing") << ""
                                 << "(none)"
                                 << "" << -1 << false;
    }

    void backgroundResponse()
    {
        QFETCH(QString, actionId);
        QFETCH(QString, payload);
        QFETCH(QString, stored);
        QFETCH(int, flag);
        QFETCH(bool, launched);

        // The payload starts out empty and is filled only when the row names one, which keeps "no
        // payload" apart from an empty text.
        NotificationService::NotificationResponse response{actionId, std::nullopt};
        if (payload != QLatin1String("(none)"))
            response.payload = payload;
        m_service.notificationTapBackground(response);

        QCOMPARE(m_env.prefs().getString(PrefKeys::pendingCallAction).value_or(QString()), stored);
        const std::optional<bool> f = m_env.prefs().getBool(PrefKeys::autoAnswer);
        QCOMPARE(f ? int(*f) : -1, flag);
        QCOMPARE(m_launches, launched ? 1 : 0);
    }

    // The launch depends on the action having been stored: with the write refused, the app is not
    // brought up, and the failure does not leave the call as an exception.
    void backgroundResponseWriteFailureStaysQuiet()
    {
        m_env.prefs().setFailWrites(true);
        m_service.notificationTapBackground({QStringLiteral("answer"), std::nullopt});
        m_env.prefs().setFailWrites(false);
        QCOMPARE(m_launches, 0);
    }

    void incomingCallNotificationIsCancelled()
    {
        NotificationService &service = m_service;
        await(service.dismissIncomingCallBanner());
        await(service.cancelIncomingCall());
        // Dismissing the banner and cancelling the call both aim at the one fixed call
        // notification id. Each call sends its own cancel, hence two equal entries.
        QCOMPARE(m_notes.cancelled(), QList<int>({NotificationService::kIncomingCallNotificationId,
                                                  NotificationService::kIncomingCallNotificationId}));
        m_notes.setFailing(true);
        // The check is that awaiting this does not throw.
        await(service.cancelIncomingCall()); // a failed cancel is ignored
    }

    // Opening the call screen stores the action but shows no notification. It relies on init()
    // having removed the action and the flag, because a stored "decline" or a set flag would keep
    // "incoming" from being written.
    void openIncomingCallUiMarksTheWake()
    {
        NotificationService &service = m_service;
        await(service.openIncomingCallUi(QStringLiteral("Bob"), true));
        QVERIFY(service.initialized());
        QCOMPARE(m_env.prefs().getString(PrefKeys::pendingCallAction),
                 std::optional<QString>(QStringLiteral("incoming")));
        QVERIFY(m_notes.shown().isEmpty());
    }

    void keepAliveAsksInOrderAndPollsSilently()
    {
        RecordingPermissions permissions;
        // The middle request is the one that throws, so Camera appearing in the list proves that
        // the sequence goes on after a failure.
        permissions.throwing = Permissions::Kind::Microphone;
        Permissions::setInstance(&permissions);
        MemorySecureStore store;
        SecureStore::setInstance(&store);
        DevService &server = m_env.server();
        server.seedDemo();
        const qint64 alice = *server.userIdByLogin(QStringLiteral("alice"));
        // The background poll needs both halves: the token from the secure store and the server's
        // address from the preferences. They must be in place before startKeepAlive().
        store.setValue(SecureKeys::bgToken, server.issueToken(alice));
        m_env.prefs().setString(PrefKeys::bgApiBase, server.apiBase());
        // Clears what the setup has sent, so the counts of exactly one below belong to the
        // keep-alive.
        server.http().clearRequests();

        NotificationService &service = m_service;
        await(service.startKeepAlive());

        QVERIFY(service.initialized());
        QCOMPARE(permissions.asked,
                 QList<Permissions::Kind>(
                     {Permissions::Kind::Notifications, Permissions::Kind::Microphone, Permissions::Kind::Camera}));
        QCOMPARE(server.http().requestsTo("GET", QStringLiteral("/api/call/poll")).size(), 1);
        QCOMPARE(server.http().requestsTo("GET", QStringLiteral("/api/conversations")).size(), 1);
        // The first round writes down the conversations it found and announces none of them; later
        // rounds have this to compare with.
        QVERIFY(m_env.prefs().contains(PrefKeys::bgKnownConversations));
        QVERIFY(m_notes.shown().isEmpty());

        // Written by hand so that there is certainly a value for stopKeepAlive() to remove.
        m_env.prefs().setInt(PrefKeys::bgCallAfterId, 77);
        await(service.stopKeepAlive());
        QVERIFY(!m_env.prefs().contains(PrefKeys::bgKnownConversations));
        QVERIFY(!m_env.prefs().contains(PrefKeys::bgCallAfterId));

        // A store that cannot be written does not fail the sign-out.
        m_env.prefs().setInt(PrefKeys::bgCallAfterId, 77);
        m_env.prefs().setFailWrites(true);
        // Only the absence of an exception is checked here; what the store holds afterwards is
        // left open.
        await(service.stopKeepAlive());
        m_env.prefs().setFailWrites(false);
    }

    void desktopBodyIsPlainText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("markup");
        QTest::addColumn<QString>("expected");

        // The characters &, < and > become entities, while the double quotes stay, as they do no
        // harm in body text.
        QTest::newRow("markup server escapes tags") << "<b>hi</b> & <a href=\"x\">y</a>" << true
                                                    << "&lt;b&gt;hi&lt;/b&gt; &amp; &lt;a href=\"x\"&gt;y&lt;/a&gt;";
        // An entity in the message is text too: its & is escaped again, so the reader sees "&amp;"
        // as it was typed. The & has to be replaced before the <, or the new "&lt;" would itself
        // turn into "&amp;lt;".
        QTest::newRow("entity stays literal") << "&amp; 1 < 2" << true << "&amp;amp; 1 &lt; 2";
        QTest::newRow("plain server gets the text") << "<b>hi</b> & more" << false << "<b>hi</b> & more";
        QTest::newRow("controls dropped, lines kept") << QStringLiteral("a\u0001b\nc\u001b") << false << "ab\nc";
        QTest::newRow("emoji kept") << "📷 Photo" << true << "📷 Photo";
    }

    // bodyText() can be called without an object, so these rows need no bus.
    void desktopBodyIsPlainText()
    {
        QFETCH(QString, text);
        QFETCH(bool, markup);
        QFETCH(QString, expected);
        QCOMPARE(FreedesktopNotifications::bodyText(text, markup), expected);
    }

    void desktopShowWithoutBusFails()
    {
        // No session bus in this sandbox: both fail at once instead of hanging.
        FreedesktopNotifications desktop(500);
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(await(desktop.show(5, QStringLiteral("T"), QStringLiteral("x"))), false);
        QCOMPARE(await(desktop.cancel(5)), false);
        // Far above the 500 ms limit given to the object, to allow for a slow machine, yet well
        // below the long default timeout of a D-Bus call.
        QVERIFY(clock.elapsed() < 5000);
    }

    void desktopServerGetsPlainTextAndOurIds()
    {
        PrivateBus bus;
        // Without a bus daemon there is no address, and the rest of the test could not run.
        NEED_OR_SKIP(!bus.address().isEmpty(), QStringLiteral("dbus-daemon"));
        QDBusConnection server = bus.server();
        QDBusConnection client = bus.client();
        QVERIFY(server.isConnected() && client.isConnected());
        FakeNotificationServer fake;
        // The object is registered before the name is claimed, so a client that finds the name
        // also finds the object behind it.
        QVERIFY(server.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &fake,
                                      QDBusConnection::ExportAllSlots));
        QVERIFY(server.registerService(QStringLiteral("org.freedesktop.Notifications")));

        FreedesktopNotifications desktop(1000, QStringLiteral("yt-client"));
        QVERIFY(await(desktop.show(1001, QStringLiteral("Carol"), QStringLiteral("<i>x</i> & y"))));
        QCOMPARE(fake.notifies.size(), 1);
        // A replaces of 0 asks the server for a new notification. It answers with 41, which the
        // client has to remember for 1001.
        QCOMPARE(fake.notifies.at(0).replaces, 0u);
        QCOMPARE(fake.notifies.at(0).summary, QStringLiteral("Carol"));
        QCOMPARE(fake.notifies.at(0).body, QStringLiteral("&lt;i&gt;x&lt;/i&gt; &amp; y"));

        // The same id of ours replaces the server's notification, and is closed by it.
        QVERIFY(await(desktop.show(1001, QStringLiteral("Carol"), QStringLiteral("again"))));
        // The client's 1001 was translated into the server's 41. The server returns 41 again, so
        // the cancel below must close 41 and not 1001.
        QCOMPARE(fake.notifies.at(1).replaces, 41u);
        QVERIFY(await(desktop.cancel(1001)));
        QCOMPARE(fake.closed, QList<uint>({41u}));
        // The first cancel has dropped the link between the two ids, so this one has nothing to
        // close and reports false.
        QVERIFY(!await(desktop.cancel(1001))); // nothing of ours is left under it

        // A server that reads no markup gets the text as it is.
        fake.markup = false;
        // A new object is used, so nothing learnt from the server while it still listed markup can
        // carry over.
        FreedesktopNotifications plain(1000, QStringLiteral("yt-client"));
        QVERIFY(await(plain.show(7, QStringLiteral("T"), QStringLiteral("<i>x</i> & y"))));
        QCOMPARE(fake.notifies.last().body, QStringLiteral("<i>x</i> & y"));

        // A server that never answers fails the show after the time limit.
        fake.silent = true;
        FreedesktopNotifications slow(300, QStringLiteral("yt-client"));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(!await(slow.show(8, QStringLiteral("T"), QStringLiteral("x"))));
        // The limit is 300 ms; the wide margin only tells a timeout from a hang.
        QVERIFY(clock.elapsed() < 3000);
    }

private:
    // Members are built in this order and destroyed in reverse. m_service takes m_presence in its
    // initializer, so it has to be declared after it.
    TestEnv m_env;
    RecordingNotifications m_notes;
    AppPresence m_presence;
    NotificationService m_service{m_presence};
    int m_launches = 0;
};

// The bus address is set before the application object and any D-Bus connection exist, because a
// session connection reads the variable when it is opened. desktopShowWithoutBusFails() depends on
// this dead address.
int main(int argc, char **argv)
{
    // Keep the test away from any real desktop session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/yurntesk-test-bus");
    QCoreApplication app(argc, argv);
    TestNotifications test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_notifications.moc"
