// The background inbox: the state the UI hands the poller, and the poll of
// call signals and conversations against the devserver (scripted replies
// where a case needs a shape the devserver would not send).
#include "support/fixtures.h"
#include "support/test_env.h"
#include "support/platform_fakes.h"
#include "support/test_requests.h"

#include "config/api_config.h"
#include "config/pref_keys.h"
#include "platform/desktop_notifications.h"
#include "platform/secure_store.h"
#include "net/api_client.h"
#include "services/notifications/app_presence.h"
#include "call/call_coordinator.h"
#include "call/call_effects.h"
#include "call/webrtc_call_controller.h"
#include "services/calls/call_signaling_service.h"
#include "services/notifications/background_inbox.h"
#include "services/notifications/notification_service.h"
#include "services/audio/ringtone_service.h"
#include "services/audio/voice_playback_controller.h"
#include "utils/json_extent.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Marks an unset id in the messagePoll rows. Ids in those rows are zero or above, so -1 cannot
// collide with one, and messagePoll leaves out the matching setter when it sees it.
constexpr qint64 kNone = -1;

// Gives a UTC time with milliseconds, counted back from the moment of the call. Data functions run
// once before their first row, so a signal built as 2 s old has aged a little more by the time its
// row is polled.
QString isoAgo(int seconds)
{
    return QDateTime::currentDateTimeUtc().addSecs(-seconds).toString(Qt::ISODateWithMs);
}

// Builds a complete signal from user 2 to user 1 in conversation 1. An empty callId leaves the
// call_id key out altogether, which is what the row for an offer without a call id needs.
QJsonObject sig(qint64 id, const QString &type, const QString &callId, QJsonObject extra = {})
{
    QJsonObject s{{QStringLiteral("id"), id},
                  {QStringLiteral("type"), type},
                  {QStringLiteral("conversation_id"), 1},
                  {QStringLiteral("from_user_id"), 2},
                  {QStringLiteral("to_user_id"), 1},
                  {QStringLiteral("payload"), QJsonObject{}},
                  {QStringLiteral("created_at"), isoAgo(2)}};
    if (!callId.isEmpty())
        s.insert(QStringLiteral("call_id"), callId);
    // Extra members are applied last so that they replace the defaults above. A null does not
    // write null but removes the key: {"created_at": null} gives a signal with no date at all.
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it) {
        if (it.value().isNull())
            s.remove(it.key());
        else
            s.insert(it.key(), it.value());
    }
    return s;
}

// Builds one entry of the conversations reply. An empty name and a mid of 0 leave their keys out,
// so the poll meets absent members and not empty ones. Sender 2 is someone else in the rows that
// set the own user to 9.
QJsonObject conversation(qint64 id, const QString &name, qint64 mid, const QString &body,
                         const QString &type = QStringLiteral("text"), qint64 sender = 2)
{
    QJsonObject c{{QStringLiteral("id"), id}};
    if (!name.isEmpty())
        c.insert(QStringLiteral("name"), name);
    if (mid > 0)
        c.insert(QStringLiteral("latest_message"), QJsonObject{{QStringLiteral("id"), mid},
                                                               {QStringLiteral("user_id"), sender},
                                                               {QStringLiteral("body"), body},
                                                               {QStringLiteral("type"), type}});
    return c;
}

QByteArray json(const QJsonObject &o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// Text that is not a JSON object reads as an empty object, so an absent preference compares equal
// to "{}". Comparing parsed objects also keeps key order and spacing out of the result.
QJsonObject parse(const QString &text)
{
    return QJsonDocument::fromJson(text.toUtf8()).object();
}

} // namespace

// Runs the real poll against a local devserver and checks what it leaves in the preferences, the
// app presence, the recorded notifications and the server's request log. init() gives each test
// and each data row a signed-in user, empty poll state and a server without faults. A test then
// sets its own state, scripts replies where needed, awaits pollAndNotify() and compares. The
// replies are scripted through the devserver's fault hook, so even those travel over HTTP.
class TestBackgroundInbox : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The demo data has to be seeded first, because both logins are looked up in it and the
    // results are dereferenced directly. Alice is the signed-in user throughout, and her one token
    // is reused by every signIn().
    void initTestCase()
    {
        m_env.server().seedDemo();
        m_alice = *m_env.server().userIdByLogin(QStringLiteral("alice"));
        m_bob = *m_env.server().userIdByLogin(QStringLiteral("bob"));
        m_aliceToken = m_env.server().issueToken(m_alice);
    }

    // Runs before each data row as well as before each plain test, so no row sees the cursor, the
    // known map or the requests of the one before. signIn() comes last because it writes the store
    // and bgApiBase, which are both cleared further up.
    void init()
    {
        m_store.clear();
        SecureStore::setInstance(&m_store);
        m_notes.clear();
        // The poll keeps its state under these keys in the shared preferences. A leftover known
        // map would turn a seeding poll into an announcing one, and a leftover bgNotificationId
        // would move the first heads-up away from id 3000.
        const QString keys[] = {PrefKeys::bgKnownConversations,
                                PrefKeys::bgCallAfterId,
                                PrefKeys::bgNotificationId,
                                PrefKeys::pendingIncomingOffer,
                                PrefKeys::pendingCallAction,
                                PrefKeys::fgsRingNow,
                                PrefKeys::bgUserId,
                                PrefKeys::bgApiBase};
        for (const QString &k : keys)
            m_env.prefs().remove(k);
        m_service.resetForTests();
        m_service.setNotifications(&m_notes);
        // What the poll finds reaches the call side through its coordinator.
        m_calls = std::make_unique<CallCoordinator>(&m_signaling, &m_webrtc, m_callEffects);
        // A reply scripted by an earlier row must not answer this one, and the checks on the
        // number of requests count from zero.
        m_env.server().http().clearFaults();
        m_env.server().http().clearRequests();
        signIn();
    }

    // Runs even when a comparison has failed and left the test early. Some tests point the base
    // address elsewhere, so it is set back here, and the global store pointer and the service's
    // notification sink are detached from this object's members.
    void cleanup()
    {
        ApiConfig::setBaseUrlOverride(m_env.server().apiBase());
        m_calls.reset();
        m_service.setNotifications(nullptr);
        SecureStore::setInstance(nullptr);
    }

    // --- state the UI writes ---

    void presenceStaysOutOfTheFile()
    {
        Preferences &prefs = m_env.prefs();
        // The snapshot holds which of the listed keys exist, not their values. Taking it before
        // the setters run makes the later comparison show that none of them added or removed a
        // key.
        const QStringList before = keysOf(prefs);
        m_presence.setActiveCallId(QStringLiteral("c1"));
        m_presence.setRungCallId(QStringLiteral("c1"));
        QCOMPARE(m_presence.activeCallId(), QStringLiteral("c1"));
        // Clearing the active call takes the rung marker with it: both were c1, and after this one
        // call both read empty. Tests that set the two markers depend on this when they choose
        // their order.
        m_presence.setActiveCallId(QString());
        QVERIFY(m_presence.activeCallId().isEmpty());
        QVERIFY(m_presence.rungCallId().isEmpty());
        m_presence.setActiveConversation(12);
        m_presence.setUiInForeground(true);
        QCOMPARE(keysOf(prefs), before);

        // The call side's effects reach the presence of the app they are
        // made for.
        {
            // A second presence with its own service and effect sink. m_presence had its call id
            // emptied above, so a presence shared behind the scenes would show c2 there as well.
            AppPresence appPresence;
            NotificationService appService(appPresence);
            CallEffectSink effects(*testRingtones(), appService, *testVoicePlayback());
            await(effects.runWithoutCall(CallEvent::Announce, QStringLiteral("c2")));
            QCOMPARE(appPresence.activeCallId(), QStringLiteral("c2"));
            QVERIFY(m_presence.activeCallId().isEmpty());
        }

        // After clearKnown the cursor reads 0 and the next call poll has no cursor.
        prefs.setInt(PrefKeys::bgCallAfterId, 40);
        prefs.setString(PrefKeys::bgKnownConversations, QStringLiteral("{\"1\":{\"mid\":3}}"));
        QVERIFY(BackgroundInbox::clearKnown());
        QVERIFY(!prefs.contains(PrefKeys::bgKnownConversations));
        QCOMPARE(BackgroundInbox::storedCallCursor(), qint64(0));
        // The cursor was 40 before clearKnown(), so one that survived would go out here as
        // after_id=40.
        await(BackgroundInbox::pollAndNotify(m_service, false));
        const auto polls = m_env.server().http().requestsTo("GET", QStringLiteral("/api/call/poll"));
        QCOMPARE(polls.size(), 1);
        QVERIFY(!polls.first().query.hasQueryItem(QStringLiteral("after_id")));
    }

    // The stored cursor is sent only if it is a number other than zero. Fractions are cut and not
    // rounded, so 7.9 goes out as 7, while text and flags count as no cursor even when the text
    // reads like a number.
    void cursorQuery_data()
    {
        QTest::addColumn<QJsonValue>("stored"); // undefined: absent
        QTest::addColumn<QString>("afterId");   // empty: not sent

        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << "";
        QTest::newRow("zero") << QJsonValue(0) << "";
        QTest::newRow("int") << QJsonValue(5) << "5";
        QTest::newRow("fraction cut") << QJsonValue(7.9) << "7";
        QTest::newRow("text is not a number") << QJsonValue(QStringLiteral("9")) << "";
        QTest::newRow("flag is not a number") << QJsonValue(true) << "";
    }

    void cursorQuery()
    {
        QFETCH(QJsonValue, stored);
        QFETCH(QString, afterId);
        Preferences &prefs = m_env.prefs();
        // JSON holds 5 and 7.9 alike as doubles, so the whole-number test decides between setInt
        // and setDouble. An undefined value matches no branch, and the key stays absent because
        // init() removed it.
        if (stored.isDouble() && stored.toDouble() == std::trunc(stored.toDouble()))
            prefs.setInt(PrefKeys::bgCallAfterId, qint64(stored.toDouble()));
        else if (stored.isDouble())
            prefs.setDouble(PrefKeys::bgCallAfterId, stored.toDouble());
        else if (stored.isString())
            prefs.setString(PrefKeys::bgCallAfterId, stored.toString());
        else if (stored.isBool())
            prefs.setBool(PrefKeys::bgCallAfterId, stored.toBool());

        await(BackgroundInbox::pollAndNotify(m_service, false));
        const auto polls = m_env.server().http().requestsTo("GET", QStringLiteral("/api/call/poll"));
        QCOMPARE(polls.size(), 1);
        // An empty expectation stands for a request without the parameter.
        QCOMPARE(polls.first().queryValue(QStringLiteral("after_id")), afterId);
        QCOMPARE(polls.first().header("authorization"), QByteArray("Bearer " + m_aliceToken.toUtf8()));
    }

    // The accepted window runs from 30 s ahead to 45 s old, with both ends included. Each bound
    // has a row on it and one a second past it, which needs a fixed clock instead of the current
    // time.
    void offerFreshness_data()
    {
        QTest::addColumn<QJsonValue>("createdAt");
        QTest::addColumn<bool>("fresh");

        const QDateTime now = QDateTime::fromString(QStringLiteral("2026-06-01T12:00:00Z"), Qt::ISODate);
        const auto at = [&](int secs) { return QJsonValue(now.addSecs(secs).toString(Qt::ISODateWithMs)); };
        QTest::newRow("29 s ahead") << at(29) << true;
        QTest::newRow("30 s ahead") << at(30) << true;
        QTest::newRow("31 s ahead") << at(31) << false;
        QTest::newRow("45 s old") << at(-45) << true;
        QTest::newRow("46 s old") << at(-46) << false;
        // 14:00:10 at +02:00 is 12:00:10 UTC, 10 s ahead of the fixed clock and so inside the
        // window. Compared without its offset it would be two hours ahead and refused.
        QTest::newRow("other zone") << QJsonValue(QStringLiteral("2026-06-01T14:00:10+02:00")) << true;
        // The time is written without an offset from the local form of the clock, so the row gives
        // 5 s old whichever zone the test machine is in.
        QTest::newRow("no zone is local time")
            << QJsonValue(now.toLocalTime().addSecs(-5).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss"))) << true;
        QTest::newRow("microseconds") << QJsonValue(QStringLiteral("2026-06-01T11:59:50.123456Z")) << true;
        // An offer whose date is missing, empty, unreadable or not text counts as stale and not as
        // fresh, so a call that cannot be dated does not ring.
        QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined) << false;
        QTest::newRow("empty") << QJsonValue(QString()) << false;
        QTest::newRow("unreadable") << QJsonValue(QStringLiteral("yesterday")) << false;
        QTest::newRow("number") << QJsonValue(1780315200) << false;
    }

    void offerFreshness()
    {
        QFETCH(QJsonValue, createdAt);
        QFETCH(bool, fresh);
        // Has to be the same instant as in the data function, since the rows are offsets from it.
        const QDateTime now = QDateTime::fromString(QStringLiteral("2026-06-01T12:00:00Z"), Qt::ISODate);
        QJsonObject offer{{QStringLiteral("type"), QStringLiteral("offer")}};
        // Leaves the key out for the absent row, so that offerIsFresh() meets a missing member and
        // not a null.
        if (!createdAt.isUndefined())
            offer.insert(QStringLiteral("created_at"), createdAt);
        QCOMPARE(BackgroundInbox::offerIsFresh(offer, now), fresh);
    }

    // The media types here give a fixed label whatever the body holds. A call shows its trimmed
    // body, or "Call" when that is blank. Text and unknown types show the body as it is.
    void preview_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");

        QTest::newRow("image") << "image"
                               << "x"
                               << "📷 Photo";
        QTest::newRow("voice") << "voice"
                               << ""
                               << "🎤 Voice message";
        QTest::newRow("audio") << "audio"
                               << ""
                               << "🎤 Voice message";
        QTest::newRow("file") << "file"
                              << "a.pdf"
                              << "📎 File";
        QTest::newRow("location") << "location"
                                  << ""
                                  << "📍 Location";
        QTest::newRow("call with text") << "call"
                                        << " Missed call "
                                        << "Missed call";
        QTest::newRow("call blank") << "call"
                                    << "  "
                                    << "Call";
        // Blankness is judged on the trimmed text, but what is shown keeps its spaces. The call
        // rows above differ: there the trimmed text itself is shown.
        QTest::newRow("text untrimmed") << "text"
                                        << "  hi  "
                                        << "  hi  ";
        QTest::newRow("text blank") << "text"
                                    << " \n "
                                    << "New message";
        // The limit is 120 characters. A body of exactly 120 is kept whole, while 121 is cut to
        // its first 117 plus a single ellipsis character, 118 in all.
        QTest::newRow("120 whole") << "text" << QString(120, u'a') << QString(120, u'a');
        QTest::newRow("121 cut") << "text" << QString(121, u'a') << QString(117, u'a') + QStringLiteral("…");
        QTest::newRow("unknown type") << "sticker"
                                      << "wave"
                                      << "wave";
    }

    void preview()
    {
        QFETCH(QString, type);
        QFETCH(QString, body);
        QFETCH(QString, expected);
        QCOMPARE(BackgroundInbox::preview(type, body), expected);
    }

    // --- the call poll ---

    void callPoll_data()
    {
        // Each row gives the signals of one reply and the presence before the poll, then the
        // stored offer, the pending action, the ring data and the presence after it. The cursor
        // starts at 4 in every row, so a cursorAfter of 4 means the poll left it alone.
        QTest::addColumn<QJsonArray>("signalList");
        QTest::addColumn<bool>("foreground");
        QTest::addColumn<QString>("activeBefore");
        QTest::addColumn<QString>("rungBefore");
        QTest::addColumn<qint64>("offerId"); // stored offer's id, 0: none
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("ringNow");
        QTest::addColumn<QString>("activeAfter");
        QTest::addColumn<QString>("rungAfter");
        QTest::addColumn<qint64>("cursorAfter"); // before: 4
        QTest::addColumn<bool>("cancelled");

        // The spaces around the name have to go before it is shown, and a video flag sent as the
        // number 1 has to come out as true in the ring data.
        const QJsonObject named{{QStringLiteral("from_user_name"), QStringLiteral("  Bob Okafor ")},
                                {QStringLiteral("video"), 1}};
        const QString anon = QStringLiteral("{\"caller\":\"Incoming call\",\"video\":false}");
        // An offer marked as a restart does not ring. The mark may sit in the payload as true, 1
        // or the text "true", or on the signal itself as in ownRestart, and each form has its row.
        const QJsonObject payloadRestart{{QStringLiteral("payload"), QJsonObject{{QStringLiteral("restart"), true}}}};
        const QJsonObject payloadRestart1{{QStringLiteral("payload"), QJsonObject{{QStringLiteral("restart"), 1}}}};
        const QJsonObject payloadRestartText{
            {QStringLiteral("payload"), QJsonObject{{QStringLiteral("restart"), QStringLiteral("true")}}}};
        const QJsonObject ownRestart{{QStringLiteral("restart"), true}};
        // 60 s is past the 45 s limit of offerIsFresh() from the start, so the row does not depend
        // on how long the earlier rows take.
        const QJsonObject stale{{QStringLiteral("created_at"), isoAgo(60)}};
        // The null makes sig() drop created_at, so the signal arrives without a date.
        const QJsonObject undated{{QStringLiteral("created_at"), QJsonValue::Null}};
        const QString c1 = QStringLiteral("c1");

        // With the UI in front the offer is stored, but neither the ring data nor the presence is
        // touched. The cursor stays at 4 although signal 10 was read, so that signal still lies
        // after the stored cursor.
        QTest::newRow("foreground: stored for the UI, nothing rings") << QJsonArray{sig(10, "offer", c1)} << true << ""
                                                                      << "" << qint64(10) << ""
                                                                      << ""
                                                                      << ""
                                                                      << "" << qint64(4) << false;
        // The cursor moves to the highest id seen, 12 from the ice signal, and not to the offer's
        // 10. Ringing sets both call markers to the offer's call.
        QTest::newRow("background: rung") << QJsonArray{sig(10, "offer", c1), sig(12, "ice", c1)} << false << ""
                                          << "" << qint64(10) << "incoming" << anon << c1 << c1 << qint64(12) << false;
        QTest::newRow("caller name trimmed, video 1")
            << QJsonArray{sig(10, "offer", c1, named)} << false << ""
            << "" << qint64(10) << "incoming"
            << "{\"caller\":\"Bob Okafor\",\"video\":true}" << c1 << c1 << qint64(10) << false;
        // An end for the same call in the same reply takes the offer out before it rings. The
        // cursor still passes both signals, and no notification is cancelled because no marker
        // named c1.
        QTest::newRow("offer and its end") << QJsonArray{sig(10, "offer", c1), sig(11, "end", c1)} << false << ""
                                           << "" << qint64(0) << ""
                                           << ""
                                           << ""
                                           << "" << qint64(11) << false;
        // The active call c9 and the rung call c8 differ here on purpose: an end for either one
        // clears both markers and cancels the incoming-call notification. The next row does the
        // same through c8.
        QTest::newRow("end of the active call drops both markers") << QJsonArray{sig(11, "end", "c9")} << false << "c9"
                                                                   << "c8" << qint64(0) << ""
                                                                   << ""
                                                                   << ""
                                                                   << "" << qint64(11) << true;
        QTest::newRow("end of the rung call drops both markers") << QJsonArray{sig(11, "end", "c8")} << false << "c9"
                                                                 << "c8" << qint64(0) << ""
                                                                 << ""
                                                                 << ""
                                                                 << "" << qint64(11) << true;
        // c7 matches neither marker, so both stay and nothing is cancelled, yet the signal counts
        // as read and the cursor moves to 11.
        QTest::newRow("end of another call keeps them") << QJsonArray{sig(11, "end", "c7")} << false << "c9"
                                                        << "c8" << qint64(0) << ""
                                                        << ""
                                                        << "c9"
                                                        << "c8" << qint64(11) << false;
        // The client's own poll reads the text form as a restart too; both must agree.
        QTest::newRow("payload restart as text skipped")
            << QJsonArray{sig(10, "offer", c1, payloadRestartText)} << false << ""
            << "" << qint64(0) << ""
            << ""
            << ""
            << "" << qint64(10) << false;
        // Skipped restarts still move the cursor to 10, so later polls do not ask for them again.
        QTest::newRow("payload restart true skipped") << QJsonArray{sig(10, "offer", c1, payloadRestart)} << false << ""
                                                      << "" << qint64(0) << ""
                                                      << ""
                                                      << ""
                                                      << "" << qint64(10) << false;
        QTest::newRow("payload restart 1 skipped") << QJsonArray{sig(10, "offer", c1, payloadRestart1)} << false << ""
                                                   << "" << qint64(0) << ""
                                                   << ""
                                                   << ""
                                                   << "" << qint64(10) << false;
        QTest::newRow("own restart skipped") << QJsonArray{sig(10, "offer", c1, ownRestart)} << false << ""
                                             << "" << qint64(0) << ""
                                             << ""
                                             << ""
                                             << "" << qint64(10) << false;
        // The offers come in falling order, so taking the last in the list would ring c1. The id
        // decides: 12 beats 10 and only c2 is stored and rung.
        QTest::newRow("higher id wins") << QJsonArray{sig(12, "offer", QStringLiteral("c2")), sig(10, "offer", c1)}
                                        << false << ""
                                        << "" << qint64(12) << "incoming" << anon << "c2"
                                        << "c2" << qint64(12) << false;
        // A stale offer is used up without ringing: nothing is stored, but the cursor moves past
        // it to 10.
        QTest::newRow("stale offer") << QJsonArray{sig(10, "offer", c1, stale)} << false << ""
                                     << "" << qint64(0) << ""
                                     << ""
                                     << ""
                                     << "" << qint64(10) << false;
        QTest::newRow("undated offer") << QJsonArray{sig(10, "offer", c1, undated)} << false << ""
                                       << "" << qint64(0) << ""
                                       << ""
                                       << ""
                                       << "" << qint64(10) << false;
        QTest::newRow("offer without call id") << QJsonArray{sig(10, "offer", QString())} << false << ""
                                               << "" << qint64(0) << ""
                                               << ""
                                               << ""
                                               << "" << qint64(10) << false;
        // The call has already been rung, so its offer is neither stored nor rung a second time
        // and the marker stays. The next row shows the same for a call that is already active.
        QTest::newRow("offer of the rung call")
            << QJsonArray{sig(10, "offer", c1)} << false << "" << c1 << qint64(0) << ""
            << ""
            << "" << c1 << qint64(10) << false;
        QTest::newRow("offer of the active call")
            << QJsonArray{sig(10, "offer", c1)} << false << c1 << "" << qint64(0) << ""
            << "" << c1 << "" << qint64(10) << false;
        // Id 2 lies below the cursor of 4. The cursor only moves forward, since going back would
        // bring signals up to 4 into the next poll again.
        QTest::newRow("older signals leave the cursor") << QJsonArray{sig(2, "ice", c1)} << false << ""
                                                        << "" << qint64(0) << ""
                                                        << ""
                                                        << ""
                                                        << "" << qint64(4) << false;
        // The number and the text are passed over and do not end the reading, so the offer after
        // them is still stored.
        QTest::newRow("non-object items skipped")
            << QJsonArray{QJsonValue(5), QStringLiteral("x"), sig(10, "offer", c1)} << true << ""
            << "" << qint64(10) << ""
            << ""
            << ""
            << "" << qint64(4) << false;
    }

    void callPoll()
    {
        QFETCH(QJsonArray, signalList);
        QFETCH(bool, foreground);
        QFETCH(QString, activeBefore);
        QFETCH(QString, rungBefore);
        QFETCH(qint64, offerId);
        QFETCH(QString, action);
        QFETCH(QString, ringNow);
        QFETCH(QString, activeAfter);
        QFETCH(QString, rungAfter);
        QFETCH(qint64, cursorAfter);
        QFETCH(bool, cancelled);

        Preferences &prefs = m_env.prefs();
        prefs.setInt(PrefKeys::bgCallAfterId, 4);
        m_presence.setUiInForeground(foreground);
        // The active id has to be set before the rung one, because setting an empty active id also
        // clears the rung marker. In the row "offer of the rung call" the other order would wipe
        // c1 before the poll starts.
        m_presence.setActiveCallId(activeBefore);
        m_presence.setRungCallId(rungBefore);
        // Only the call poll is scripted. The conversations request goes to the devserver's own
        // data, and its result matters here only as a request that was made.
        scriptCalls(QJsonObject{{QStringLiteral("signals"), signalList}});

        await(BackgroundInbox::pollAndNotify(m_service, true));

        const QString offerText = prefs.getString(PrefKeys::pendingIncomingOffer).value_or(QString());
        // Reads an absent or empty offer as id 0, the rows' sign for none.
        QCOMPARE(offerText.isEmpty() ? qint64(0) : qint64(parse(offerText).value(QStringLiteral("id")).toDouble()),
                 offerId);
        // The pending action has to be the same in the running app's presence and in the
        // preferences, so both are compared with the one expected value.
        QCOMPARE(m_presence.pendingCallAction().value_or(QString()), action);
        QCOMPARE(prefs.getString(PrefKeys::pendingCallAction).value_or(QString()), action);
        QCOMPARE(prefs.getString(PrefKeys::fgsRingNow).value_or(QString()), ringNow);
        QCOMPARE(m_presence.activeCallId(), activeAfter);
        QCOMPARE(m_presence.rungCallId(), rungAfter);
        QCOMPARE(BackgroundInbox::storedCallCursor(), cursorAfter);
        QCOMPARE(m_notes.cancelled().contains(NotificationService::kIncomingCallNotificationId), cancelled);
        // The message part runs after the call part in every case.
        QCOMPARE(m_env.server().http().requestsTo("GET", QStringLiteral("/api/conversations")).size(), 1);
    }

    void offerFromTheDevserverRings()
    {
        // Bob calls Alice over the devserver; Alice's UI is in the background.
        ApiClient bob;
        // The second client acts as Bob with a token held in memory only, so the secure store
        // keeps Alice's token for the poll.
        bob.setTokenInMemory(m_env.server().issueToken(m_bob));
        const qint64 conversationId = firstConversationWith(m_bob);
        const QJsonObject body{{QStringLiteral("conversation_id"), conversationId},
                               {QStringLiteral("video"), true},
                               {QStringLiteral("sdp"), QJsonObject{{QStringLiteral("type"), QStringLiteral("offer")},
                                                                   {QStringLiteral("sdp"), QStringLiteral("v=0")}}}};
        const QJsonObject reply = await(bob.post(testRequests(), QStringLiteral("/call/offer"), body));
        const QString callId = reply.value(QStringLiteral("call_id")).toString();
        QVERIFY(!callId.isEmpty());
        m_presence.setUiInForeground(false);

        await(BackgroundInbox::pollAndNotify(m_service, false));

        Preferences &prefs = m_env.prefs();
        QCOMPARE(m_presence.pendingCallAction(), std::optional<QString>(QStringLiteral("incoming")));
        // The name comes from the devserver's user data and not from the request, which gave only
        // the conversation, the video flag and the sdp.
        QCOMPARE(parse(*prefs.getString(PrefKeys::fgsRingNow)).value(QStringLiteral("caller")).toString(),
                 QStringLiteral("Bob Okafor"));
        QCOMPARE(m_presence.rungCallId(), callId);
        // The reply to the caller carries the stored signal. Its id is the highest that the poll
        // can have read, so the cursor must be equal to it.
        const qint64 offerId =
            qint64(reply.value(QStringLiteral("signal")).toObject().value(QStringLiteral("id")).toDouble());
        QCOMPARE(BackgroundInbox::storedCallCursor(), offerId);

        // The next poll reads after the cursor and rings nothing again.
        m_presence.setPendingCallAction(std::nullopt);
        // The action was cleared just before, so an offer read twice would set it again and show
        // up in the next check.
        await(BackgroundInbox::pollAndNotify(m_service, false));
        QVERIFY(!m_presence.pendingCallAction());
        const auto polls = m_env.server().http().requestsTo("GET", QStringLiteral("/api/call/poll"));
        QCOMPARE(polls.last().queryValue(QStringLiteral("after_id")), QString::number(offerId));
    }

    // --- the message poll ---

    void messagePoll_data()
    {
        // Each row starts from a known map, which gives the last seen message per conversation,
        // and polls one scripted reply. An empty title expects no heads-up at all; knownAfter is
        // checked in either case.
        QTest::addColumn<QString>("known"); // JSON text, empty: none
        QTest::addColumn<qint64>("open");
        QTest::addColumn<qint64>("myUser");
        QTest::addColumn<QJsonObject>("reply");
        QTest::addColumn<bool>("notify");
        QTest::addColumn<QString>("title"); // empty: no heads-up
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("knownAfter");

        const auto list = [](QJsonArray a) { return QJsonObject{{QStringLiteral("conversations"), a}}; };
        // Conversation 1 is known up to message 4, so the rows that send message 5 bring something
        // new. Those that expect k1 afterwards show a poll that wrote nothing.
        const QString k1 = QStringLiteral("{\"1\":{\"mid\":4}}");
        const QString k1After = QStringLiteral("{\"1\":{\"mid\":5}}");
        const QString long121 = QString(121, u'z');

        // Without a known map nothing is announced, otherwise the first poll after sign-in would
        // report old messages as new. Conversation 3 has no message and is recorded with mid 0, so
        // its first message will count as new.
        QTest::newRow("seeding: no heads-up, every conversation known")
            << "" << kNone << kNone
            << list({conversation(1, "Carol", 5, "hi"), conversation(2, "Trip", 7, "yo"), conversation(3, "", 0, "")})
            << true << ""
            << ""
            << "{\"1\":{\"mid\":5},\"2\":{\"mid\":7},\"3\":{\"mid\":0}}";
        QTest::newRow("new text elsewhere")
            << k1 << kNone << qint64(9) << list({conversation(1, "Carol", 5, "Hello")}) << true << "Carol"
            << "Hello" << k1After;
        QTest::newRow("121 characters") << k1 << kNone << kNone << list({conversation(1, "Carol", 5, long121)}) << true
                                        << "Carol" << QString(117, u'z') + QStringLiteral("…") << k1After;
        // One poll shows at most one heads-up. All three conversations have news, but only C is
        // announced, while the map records 5, 6 and 7, so A and B are not announced later for
        // these messages.
        QTest::newRow("three at once: the last one")
            << "{\"1\":{\"mid\":1},\"2\":{\"mid\":1},\"3\":{\"mid\":1}}" << kNone << kNone
            << list({conversation(1, "A", 5, "a"), conversation(2, "B", 6, "b"), conversation(3, "C", 7, "c")}) << true
            << "C"
            << "c"
            << "{\"1\":{\"mid\":5},\"2\":{\"mid\":6},\"3\":{\"mid\":7}}";
        // The text match is exact, including case. This body stays silent, and the same words with
        // a small s in the next row are announced like any message.
        QTest::newRow("exact call-start text")
            << k1 << kNone << kNone << list({conversation(1, "Carol", 5, "Started a video call")}) << true << ""
            << "" << k1After;
        QTest::newRow("lower-case call-start text is a message")
            << k1 << kNone << kNone << list({conversation(1, "Carol", 5, "started a video call")}) << true << "Carol"
            << "started a video call" << k1After;
        // Sender and own user are both 9, so nothing is shown, but the message is still recorded
        // as seen.
        QTest::newRow("own message") << k1 << kNone << qint64(9)
                                     << list({conversation(1, "Carol", 5, "mine", "text", 9)}) << true << ""
                                     << "" << k1After;
        QTest::newRow("open conversation")
            << k1 << qint64(1) << kNone << list({conversation(1, "Carol", 5, "hi")}) << true << ""
            << "" << k1After;
        QTest::newRow("call message") << k1 << kNone << kNone << list({conversation(1, "Carol", 5, "x", "call")})
                                      << true << ""
                                      << "" << k1After;
        QTest::newRow("photo") << k1 << kNone << kNone << list({conversation(1, "Carol", 5, "", "image")}) << true
                               << "Carol"
                               << "📷 Photo" << k1After;
        QTest::newRow("no name") << k1 << kNone << kNone << list({conversation(1, "", 5, "hi")}) << true << "Chat"
                                 << "hi" << k1After;
        // With notify off the map moves on to 5 all the same, so a later poll with notify on does
        // not announce this message.
        QTest::newRow("notify off keeps state only")
            << k1 << kNone << kNone << list({conversation(1, "Carol", 5, "hi")}) << false << ""
            << "" << k1After;
        // A bare number is read as the last seen message: 5 equals the incoming 5, so nothing is
        // shown. The entry is written back in the object form.
        QTest::newRow("known as a plain number")
            << "{\"1\":5}" << kNone << kNone << list({conversation(1, "Carol", 5, "hi")}) << true << ""
            << "" << k1After;
        // A map that cannot be read is treated like no map, so the poll seeds in silence.
        QTest::newRow("unreadable known map seeds")
            << "not json" << kNone << kNone << list({conversation(1, "Carol", 5, "hi")}) << true << ""
            << "" << k1After;
        // The text id "2" ends the poll after conversation 1 has already been read. Neither its
        // heads-up nor its new state comes through, so nothing is shown or saved before the whole
        // list has been read.
        QTest::newRow("id of the wrong kind ends the poll")
            << k1 << kNone << kNone
            << list({conversation(1, "Carol", 5, "hi"), QJsonObject{{QStringLiteral("id"), QStringLiteral("2")}}})
            << true << ""
            << "" << k1;
        // A missing id skips just that element, unlike an id of the wrong kind in the row above.
        QTest::newRow("element without id left out")
            << k1 << kNone << kNone
            << list({QJsonObject{{QStringLiteral("name"), QStringLiteral("x")}}, conversation(1, "Carol", 5, "hi")})
            << true << "Carol"
            << "hi" << k1After;
        QTest::newRow("not a list") << k1 << kNone << kNone << QJsonObject{{QStringLiteral("conversations"), 3}} << true
                                    << ""
                                    << "" << k1;
    }

    void messagePoll()
    {
        QFETCH(QString, known);
        QFETCH(qint64, open);
        QFETCH(qint64, myUser);
        QFETCH(QJsonObject, reply);
        QFETCH(bool, notify);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QString, knownAfter);

        Preferences &prefs = m_env.prefs();
        // Unset columns write nothing, so the poll meets an absent key and not an empty one.
        // init() has already removed the known map and the own user id.
        if (!known.isEmpty())
            prefs.setString(PrefKeys::bgKnownConversations, known);
        if (open != kNone)
            m_presence.setActiveConversation(open);
        if (myUser != kNone)
            prefs.setInt(PrefKeys::bgUserId, myUser);
        scriptConversations(reply);

        await(BackgroundInbox::pollAndNotify(m_service, notify));

        QCOMPARE(m_notes.shown().size(), title.isEmpty() ? 0 : 1);
        if (!title.isEmpty()) {
            QCOMPARE(m_notes.shown().first().title, title);
            QCOMPARE(m_notes.shown().first().text, text);
            // Each row starts without a stored notification id, and the first heads-up then gets
            // 3000.
            QCOMPARE(m_notes.shown().first().id, 3000);
        }
        QCOMPARE(parse(prefs.getString(PrefKeys::bgKnownConversations).value_or(QString())), parse(knownAfter));
    }

    // A reply of the plain form is read item by item; the poll must come out
    // byte for byte as the general reading of the same reply, which the list
    // under an escaped key gets.
    void itemByItemReadingAgrees_data()
    {
        // itemByItem says whether JsonExtent::itemsOf() accepts the body. knownAfter is compared
        // as raw text, so its key order and compact form count.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("itemByItem");
        QTest::addColumn<QString>("headsUp");    // "title|text", empty: none
        QTest::addColumn<QString>("knownAfter"); // empty: left as it was

        const QByteArray c1 = json(conversation(1, "Carol", 5, "hi"));
        const QByteArray c2 = json(conversation(2, "Trip", 6, "yo"));
        const QByteArray c3 = json(conversation(3, "Other", 9, "zz"));
        // Each run starts from message 4 for conversation 1 and message 6 for conversation 2. Of
        // this pair only Carol's message 5 is new, and this gives the "Carol|hi" in most rows.
        const QByteArray pair = c1 + ',' + c2;
        const QString both = QStringLiteral("{\"1\":{\"mid\":5},\"2\":{\"mid\":6}}");
        // An entry whose "x" holds `depth` nested lists: with the reply's
        // object and list around it, 1024 levels are the parser's limit.
        const auto deep = [](int depth) -> QByteArray {
            // The entry's own object is a level too: reply, list and entry make 3, so a depth of
            // 1021 reaches exactly 1024 and 1022 goes one past it.
            return "{\"id\":3,\"x\":" + QByteArray(depth, '[') + QByteArray(depth, ']') + '}';
        };
        // Puts spaces, tabs and both kinds of line end between the tokens, where the item reader
        // has to step over them itself.
        const QByteArray pretty = " \r\n{ \"conversations\" :\t[\n  "
                                  + QJsonDocument(conversation(1, "Carol", 5, "hi")).toJson(QJsonDocument::Indented)
                                  + " ,\n" + QJsonDocument(conversation(2, "Trip", 6, "yo")).toJson() + " ]\n}\n ";

        QTest::newRow("compact") << 200 << "{\"conversations\":[" + pair + "]}" << true << "Carol|hi" << both;
        QTest::newRow("spaces and newlines") << 200 << pretty << true << "Carol|hi" << both;
        // The brackets inside "total" must not be taken for the end of the list or for items of
        // it.
        QTest::newRow("members around the list")
            << 200 << "{\"next_cursor\":null,\"conversations\":[" + pair + "],\"total\":{\"n\":[2]}}" << true
            << "Carol|hi" << both;
        QTest::newRow("items that are not objects skipped")
            << 200 << "{\"conversations\":[5,\"x\",null,true,[1]," + pair + ",7]}" << true << "Carol|hi" << both;
        // An empty list is a valid answer and clears the map. The rows below with a null list or
        // an empty body leave it as it was.
        QTest::newRow("empty list") << 200 << QByteArray("{\"conversations\":[]}") << true << ""
                                    << "{}";
        QTest::newRow("nested up to the parser's limit")
            << 200 << "{\"conversations\":[" + pair + ',' + deep(1021) + "]}" << true << "Carol|hi"
            << "{\"1\":{\"mid\":5},\"2\":{\"mid\":6},\"3\":{\"mid\":0}}";
        // Past the limit only the part too deep is left out: the entry stays.
        QTest::newRow("nested past the parser's limit")
            << 200 << "{\"conversations\":[" + pair + ',' + deep(1022) + "]}" << true << "Carol|hi"
            << "{\"1\":{\"mid\":5},\"2\":{\"mid\":6},\"3\":{\"mid\":0}}";
        // One entry the parser refuses is skipped, not the reply.
        QTest::newRow("an item the parser refuses")
            << 200 << "{\"conversations\":[" + pair + ",{\"id\":1,}]}" << true << "Carol|hi" << both;
        // 1e400 is beyond the range of a double, which ends near 1.8e308. Only this entry is lost
        // and the pair before it counts.
        QTest::newRow("a number out of range in an item")
            << 200 << "{\"conversations\":[" + pair + ",{\"id\":1e400}]}" << true << "Carol|hi" << both;
        // The byte C3 opens a two-byte UTF-8 sequence, and 28 cannot continue one. Unlike a
        // refused item, this ends the whole poll: no heads-up, and the map stays as it was.
        QTest::newRow("an item not in UTF-8")
            << 200 << "{\"conversations\":[" + pair + ",{\"id\":3,\"name\":\"\xC3\x28\"}]}" << true << ""
            << "";
        // The text id comes first and stops the poll, so the refused item at the end must not
        // change the outcome. The next row has the stopping value last, after good entries, with
        // the same result.
        QTest::newRow("a value that stops the poll, then an item the parser refuses")
            << 200 << "{\"conversations\":[{\"id\":\"1\"}," + pair + ",{\"id\":1,}]}" << true << ""
            << "";
        QTest::newRow("a value that stops the poll")
            << 200 << "{\"conversations\":[" + pair + ",{\"id\":\"3\"}]}" << true << ""
            << "";
        QTest::newRow("escaped key") << 200 << "{\"conversation\\u0073\":[" + pair + "]}" << false << "Carol|hi"
                                     << both;
        QTest::newRow("list twice: the last counts")
            << 200 << "{\"conversations\":[" + c3 + "],\"conversations\":[" + pair + "]}" << false << "Carol|hi"
            << both;
        // The item reader must notice the second key although it is spelled differently, or it
        // would take the first list. Conversation 3 is not in the map, but the map is not empty,
        // so this is no seeding poll and its message is announced. Conversations 1 and 2 drop out.
        QTest::newRow("an escaped twin of the key: the last counts")
            << 200 << "{\"conversations\":[" + pair + "],\"conversation\\u0073\":[" + c3 + "]}" << false << "Other|zz"
            << "{\"3\":{\"mid\":9}}";
        // An error outside the list spoils the whole reply, whereas one inside an item costs only
        // that item.
        QTest::newRow("a member the parser refuses")
            << 200 << "{\"next_cursor\":nul,\"conversations\":[" + pair + "]}" << false << ""
            << "";
        QTest::newRow("bytes after the object") << 200 << "{\"conversations\":[" + pair + "]}x" << false << ""
                                                << "";
        QTest::newRow("list is null") << 200 << QByteArray("{\"conversations\":null}") << false << ""
                                      << "";
        QTest::newRow("empty body") << 200 << QByteArray(" ") << false << ""
                                    << "";
        // itemsOf() sees only the bytes and finds the list, but the status 500 keeps the poll from
        // using it.
        QTest::newRow("refused reply with a list") << 500 << "{\"conversations\":[" + pair + "]}" << true << ""
                                                   << "";
    }

    void itemByItemReadingAgrees()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, itemByItem);
        QFETCH(QString, headsUp);
        QFETCH(QString, knownAfter);
        // Works on a copy, because replace() changes the array in place and body is still needed.
        // Bodies without the plain key pass through unchanged, and both polls then read the same
        // bytes.
        const QByteArray general = QByteArray(body).replace("\"conversations\"", "\"conversation\\u0073\"");
        QCOMPARE(JsonExtent::itemsOf(body.constData(), body.size(), "conversations").has_value(), itemByItem);
        // Makes sure that the second poll really takes the general path; otherwise the comparison
        // would set one path against itself.
        QVERIFY(!JsonExtent::itemsOf(general.constData(), general.size(), "conversations"));

        const QString before = QStringLiteral("{\"1\":{\"mid\":4},\"2\":{\"mid\":6}}");
        // Resets everything a poll leaves behind, so that both replies start from the same map and
        // give their heads-up the same id 3000. The outcome is the raw map text followed by one
        // line per heads-up.
        const auto poll = [&](const QByteArray &reply) {
            m_env.prefs().setString(PrefKeys::bgKnownConversations, before);
            m_env.prefs().remove(PrefKeys::bgNotificationId);
            m_notes.clear();
            m_env.server().http().clearFaults();
            m_env.server().http().setFault("GET", QStringLiteral("/api/conversations"),
                                           DevFault::withStatus(status, reply));
            await(BackgroundInbox::pollAndNotify(m_service, true));
            QStringList outcome{m_env.prefs().getString(PrefKeys::bgKnownConversations).value_or(QString())};
            for (const RecordingNotifications::Shown &shown : m_notes.shown())
                outcome << QString::number(shown.id) + u'|' + shown.title + u'|' + shown.text;
            return outcome;
        };
        const QStringList read = poll(body);
        QCOMPARE(read, poll(general));
        QStringList expected{knownAfter.isEmpty() ? before : knownAfter};
        if (!headsUp.isEmpty())
            expected << QStringLiteral("3000|") + headsUp;
        QCOMPARE(read, expected);
    }

    // A conversation missing from a reply is dropped from the known map. When it returns with the
    // same message 5 it has no entry to compare with and is announced as new, while conversation 2
    // kept its entry and stays silent.
    void missingConversationIsAnnouncedAgain()
    {
        Preferences &prefs = m_env.prefs();
        prefs.setString(PrefKeys::bgKnownConversations, QStringLiteral("{\"1\":{\"mid\":5},\"2\":{\"mid\":6}}"));
        scriptConversations(QJsonObject{{QStringLiteral("conversations"), QJsonArray{conversation(2, "B", 6, "b")}}});
        await(BackgroundInbox::pollAndNotify(m_service, true));
        QCOMPARE(parse(*prefs.getString(PrefKeys::bgKnownConversations)), parse(QStringLiteral("{\"2\":{\"mid\":6}}")));
        QVERIFY(m_notes.shown().isEmpty());

        m_env.server().http().clearFaults();
        scriptConversations(QJsonObject{
            {QStringLiteral("conversations"), QJsonArray{conversation(1, "A", 5, "a"), conversation(2, "B", 6, "b")}}});
        await(BackgroundInbox::pollAndNotify(m_service, true));
        QCOMPARE(m_notes.shown().size(), 1);
        QCOMPARE(m_notes.shown().first().title, QStringLiteral("A"));
    }

    // The next id is kept in the preferences and not in memory: messages 2 and 3 are shown as 3000
    // and 3001, and 3002 is stored for the next one. Separate ids keep the second heads-up from
    // replacing the first.
    void headsUpIdsRunOnAcrossPolls()
    {
        Preferences &prefs = m_env.prefs();
        prefs.setString(PrefKeys::bgKnownConversations, QStringLiteral("{\"1\":{\"mid\":1}}"));
        for (int mid = 2; mid <= 3; ++mid) {
            m_env.server().http().clearFaults();
            scriptConversations(
                QJsonObject{{QStringLiteral("conversations"), QJsonArray{conversation(1, "A", mid, "a")}}});
            await(BackgroundInbox::pollAndNotify(m_service, true));
        }
        QCOMPARE(m_notes.shown().size(), 2);
        QCOMPARE(m_notes.shown().at(0).id, 3000);
        QCOMPARE(m_notes.shown().at(1).id, 3001);
        QCOMPARE(prefs.getInt(PrefKeys::bgNotificationId), std::optional<qint64>(3002));
    }

    void seedingPollAgainstTheDevserver()
    {
        // First poll after sign-in: every conversation known, nothing shown.
        await(BackgroundInbox::pollAndNotify(m_service, false));
        const QJsonObject known = parse(m_env.prefs().getString(PrefKeys::bgKnownConversations).value_or(QString()));
        // Each conversation Alice belongs to gets an entry, whatever its type, so the count has to
        // match the server's own.
        QCOMPARE(known.size(), conversationsOf(m_alice));
        QVERIFY(m_notes.shown().isEmpty());

        // Then a new message from Bob, with notify false: state moves, nothing shown.
        const qint64 conversationId = firstConversationWith(m_bob);
        const qint64 mid = m_env.server().chat.addMessage(conversationId, m_bob, QStringLiteral("Are you there?"));
        await(BackgroundInbox::pollAndNotify(m_service, false));
        QVERIFY(m_notes.shown().isEmpty());
        const QJsonObject after = parse(m_env.prefs().getString(PrefKeys::bgKnownConversations).value_or(QString()));
        // Shows that the map holds the id of the new message, so the announcement at the end can
        // only come from the message added after this.
        QCOMPARE(
            qint64(after.value(QString::number(conversationId)).toObject().value(QStringLiteral("mid")).toDouble()),
            mid);

        // And one more with notify true: announced.
        m_env.prefs().setInt(PrefKeys::bgUserId, m_alice);
        m_env.server().chat.addMessage(conversationId, m_bob, QStringLiteral("Hello?"));
        await(BackgroundInbox::pollAndNotify(m_service, true));
        QCOMPARE(m_notes.shown().size(), 1);
        QCOMPARE(m_notes.shown().first().text, QStringLiteral("Hello?"));
    }

    void signOutDuringAPollLeavesNothingBehind()
    {
        // The replies arrive after sign-out has cleared the state.
        m_env.server().http().setFault("GET", QStringLiteral("/api/conversations"), DevFault::delay(300));
        // The task starts running when it is created and is awaited only later, which lets
        // clearKnown() run in the middle of it.
        QCoro::Task<void> poll = BackgroundInbox::pollAndNotify(m_service, false);
        QTest::qWait(100);
        QVERIFY(BackgroundInbox::clearKnown());
        await(std::move(poll));
        // The request did go out, so the missing map comes from the poll dropping a late reply and
        // not from one that ended early.
        QCOMPARE(m_env.server().http().requestsTo("GET", QStringLiteral("/api/conversations")).size(), 1);
        QVERIFY(!m_env.prefs().contains(PrefKeys::bgKnownConversations));
    }

    // In these rows no request may be sent at all, either because there is no usable token or
    // because the configured address does not qualify. The word "set" keeps the devserver's
    // address, so those rows fail on the token alone.
    void stopsWithoutSignIn_data()
    {
        QTest::addColumn<QString>("token"); // "(none)": absent
        QTest::addColumn<QString>("base");  // the configured service address

        QTest::newRow("signed out") << "(none)"
                                    << "set";
        QTest::newRow("empty token") << ""
                                     << "set";
        QTest::newRow("base without a host") << "token"
                                             << "http:///api";
        QTest::newRow("base only a slash") << "token"
                                           << "/";
        QTest::newRow("base not http") << "token"
                                       << "file:///etc";
        QTest::newRow("plain http off this machine") << "token"
                                                     << "http://example.test/api";
    }

    void stopsWithoutSignIn()
    {
        QFETCH(QString, token);
        QFETCH(QString, base);
        // init() has already signed in, so the token is taken out first. "(none)" then matches
        // neither branch and leaves the key absent, which is a different case from the stored
        // empty text.
        m_store.clear();
        if (token == QLatin1String("token"))
            m_store.setValue(SecureKeys::bgToken, m_aliceToken);
        else if (token.isEmpty())
            m_store.setValue(SecureKeys::bgToken, QString());
        if (base != QLatin1String("set"))
            ApiConfig::setBaseUrlOverride(base);

        await(BackgroundInbox::pollAndNotify(m_service, true));
        // The log covers every path, so the call poll is ruled out along with the conversations.
        QVERIFY(m_env.server().http().requests().isEmpty());
        QVERIFY(!m_env.prefs().contains(PrefKeys::bgKnownConversations));
    }

    void baseWithTrailingSlash()
    {
        // The joined paths must not get a double slash. The requests are looked up under their
        // exact paths, so "/api//call/poll" would not be counted.
        ApiConfig::setBaseUrlOverride(m_env.server().apiBase() + QStringLiteral("/"));
        await(BackgroundInbox::pollAndNotify(m_service, false));
        QCOMPARE(m_env.server().http().requestsTo("GET", QStringLiteral("/api/call/poll")).size(), 1);
        QCOMPARE(m_env.server().http().requestsTo("GET", QStringLiteral("/api/conversations")).size(), 1);
    }

    // The preference file is no place to take the token's destination from:
    // whatever address it holds, the token goes only to the configured one.
    void tokenGoesOnlyToTheConfiguredService_data()
    {
        QTest::addColumn<bool>("mirrorElsewhere"); // false: no mirrored address at all
        QTest::newRow("mirror names another server") << true;
        QTest::newRow("no mirror") << false;
    }
    void tokenGoesOnlyToTheConfiguredService()
    {
        QFETCH(bool, mirrorElsewhere);
        // A second live server, started on a port the system picks. An empty request log there
        // means something only because it could have answered.
        DevService decoy;
        QVERIFY(decoy.start(0));
        if (mirrorElsewhere)
            m_env.prefs().setString(PrefKeys::bgApiBase, decoy.apiBase());
        else
            m_env.prefs().remove(PrefKeys::bgApiBase);

        // signIn() mirrored the real address and the lines above replaced or removed it. In both
        // rows the poll has to reach the configured server with Alice's token.
        await(BackgroundInbox::pollAndNotify(m_service, false));
        QVERIFY(decoy.http().requests().isEmpty());
        const auto polls = m_env.server().http().requestsTo("GET", QStringLiteral("/api/call/poll"));
        QCOMPARE(polls.size(), 1);
        QCOMPARE(polls.first().header("authorization"), QByteArray("Bearer " + m_aliceToken.toUtf8()));
        QCOMPARE(m_env.server().http().requestsTo("GET", QStringLiteral("/api/conversations")).size(), 1);
    }

    // An answer that is refused or unreadable fails only the call part, and the messages are still
    // polled. A dropped connection or a timeout ends the whole poll, so the conversations are not
    // requested.
    void failures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("kind"); // 0 status 500, 1 drop, 2 malformed, 3 hang
        QTest::addColumn<bool>("messagesPolled");

        QTest::newRow("refused call poll, messages still run") << "/api/call/poll" << 0 << true;
        QTest::newRow("malformed call poll, messages still run") << "/api/call/poll" << 2 << true;
        QTest::newRow("dropped call poll ends the poll") << "/api/call/poll" << 1 << false;
        QTest::newRow("call poll past its limit ends the poll") << "/api/call/poll" << 3 << false;
        QTest::newRow("refused conversations") << "/api/conversations" << 0 << true;
    }

    void failures()
    {
        QFETCH(QString, path);
        QFETCH(int, kind);
        QFETCH(bool, messagesPolled);
        const QString before = QStringLiteral("{\"1\":{\"mid\":4}}");
        m_env.prefs().setString(PrefKeys::bgKnownConversations, before);
        m_env.prefs().setInt(PrefKeys::bgCallAfterId, 4);
        const DevFault fault = kind == 0   ? DevFault::withStatus(500)
                               : kind == 1 ? DevFault::drop()
                               : kind == 2 ? DevFault::malformed()
                                           : DevFault::hang();
        m_env.server().http().setFault("GET", path, fault);
        // The part that is not under test gets an empty but valid reply, so it can neither move
        // the cursor nor raise a heads-up of its own.
        if (path.endsWith(QLatin1String("call/poll")))
            scriptConversations(QJsonObject{{QStringLiteral("conversations"), QJsonArray{}}});
        else
            scriptCalls(QJsonObject{{QStringLiteral("signals"), QJsonArray{}}});
        // The short limits let the hanging row run into its timeout soon instead of waiting for
        // the default ones.
        await(BackgroundInbox::pollAndNotify(m_service, true, {300, 300}));

        QCOMPARE(!m_env.server().http().requestsTo("GET", QStringLiteral("/api/conversations")).isEmpty(),
                 messagesPolled);
        QCOMPARE(BackgroundInbox::storedCallCursor(), qint64(4));
        // The map is compared only where the message part failed or was not reached. In the other
        // rows the scripted empty list is a good answer and clears it.
        if (path.endsWith(QLatin1String("conversations")) || !messagesPolled)
            QCOMPARE(*m_env.prefs().getString(PrefKeys::bgKnownConversations), before);
        QVERIFY(m_notes.shown().isEmpty());
    }

private:
    // The token goes into the secure store and the address into the preferences. The poll takes
    // its destination from ApiConfig, so the mirrored address is there for the test that changes
    // it.
    void signIn()
    {
        m_store.setValue(SecureKeys::bgToken, m_aliceToken);
        m_env.prefs().setString(PrefKeys::bgApiBase, m_env.server().apiBase());
    }

    // Answers the call poll with a fixed 200 reply. A test that scripts the same path again clears
    // the faults first.
    void scriptCalls(const QJsonObject &reply)
    {
        m_env.server().http().setFault("GET", QStringLiteral("/api/call/poll"), DevFault::withStatus(200, json(reply)));
    }

    void scriptConversations(const QJsonObject &reply)
    {
        m_env.server().http().setFault("GET", QStringLiteral("/api/conversations"),
                                       DevFault::withStatus(200, json(reply)));
    }

    // Finds the private conversation that has both Alice and the other user as members. Returns 0
    // when there is none, so callers rely on the seeded data holding one.
    qint64 firstConversationWith(qint64 other)
    {
        for (const DevConversation &c : std::as_const(m_env.server().chat.conversations)) {
            if (c.type == QLatin1String("private") && c.members.contains(m_alice) && c.members.contains(other))
                return c.id;
        }
        return 0;
    }

    int conversationsOf(qint64 user)
    {
        int n = 0;
        for (const DevConversation &c : std::as_const(m_env.server().chat.conversations))
            n += c.members.contains(user) ? 1 : 0;
        return n;
    }

    // Reports which of a fixed list of call and presence keys exist in the preferences. A new
    // presence value that must stay out of the file needs its key added here, or the comparison
    // will not see it.
    static QStringList keysOf(const Preferences &prefs)
    {
        QStringList keys;
        for (const QString &k : {QString(PrefKeys::pendingCallAction), QString(PrefKeys::autoAnswer),
                                 QStringLiteral("yt_bg_active_call_id"), QStringLiteral("yt_bg_call_ring_notified"),
                                 QStringLiteral("yt_bg_active_conversation"), QStringLiteral("yt_app_in_foreground")}) {
            if (prefs.contains(k))
                keys.append(k);
        }
        return keys;
    }

    // The order of these members matters. They are built from top to bottom and destroyed in
    // reverse, and several take a pointer or reference to an earlier one: the service uses the
    // presence, the signaling uses the API client, and the controller uses both the signaling and
    // the effects.
    TestEnv m_env;
    MemorySecureStore m_store;
    RecordingNotifications m_notes;
    AppPresence m_presence;
    NotificationService m_service{m_presence};
    // The call side of the client these belong to.
    ApiClient m_callApi;
    CallSignalingService m_signaling{&m_callApi};
    CallEffectSink m_callEffects{*testRingtones(), m_service, *testVoicePlayback()};
    WebRtcCallController m_webrtc{&m_signaling, m_callEffects};
    // Made anew by init() and dropped by cleanup(), so each row has a fresh coordinator over the
    // same signaling and controller. Declared after them, it also goes first when the test object
    // is destroyed.
    std::unique_ptr<CallCoordinator> m_calls;
    qint64 m_alice = 0;
    qint64 m_bob = 0;
    QString m_aliceToken;
};

int main(int argc, char **argv)
{
    // Points the session bus at a socket path that does not exist, so the tests cannot reach the
    // desktop's own notification service. It is set before the application object exists, ahead of
    // anything that might connect.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/yurntesk-test-bus");
    QCoreApplication app(argc, argv);
    TestBackgroundInbox test;
    // The number of failed tests becomes the exit status, so zero means that all passed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_background_inbox.moc"
