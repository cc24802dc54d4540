/*
 * Runs translation requests, their cache and the stored translation preferences against a
 * development server inside the test. A fixture signs in a user, hands her token to the ApiClient
 * and empties the static cache, so that counts of requests and cached entries start at zero. Tests
 * then translate through the service and compare the results with what reached the server. Faults
 * set on the server delay, break or replace one reply at a time. The preference tests need no
 * service: they go through the current Preferences instance and check what it holds afterwards.
 */
#include "support/test_env.h"
#include "support/test_requests.h"

#include "config/api_config.h"
#include "config/pref_keys.h"
#include "net/api_client.h"
#include "services/translation/translate_prefs.h"
#include "services/translation/translate_service.h"

#include <QJsonDocument>
#include <QTemporaryDir>

namespace {
// JSON written with ' for " (keeps the literals plain for moc).
QByteArray q(const char *text)
{
    // Every apostrophe turns into a double quote, so a literal passed here cannot hold one as
    // text: {'a':'b'} becomes {"a":"b"}.
    return QByteArray(text).replace('\'', '"');
}
} // namespace

// Alice, signed in, with a translation service over her client.
struct TranslateFixture {
    // The order of these members matters: service is built with a pointer to api, and members are
    // destroyed in reverse, so the service goes first and the server environment last.
    TestEnv env;
    ApiClient api;
    TranslateService service{&api};

    TranslateFixture()
    {
        DevService &s = env.server();
        const qint64 alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        api.setTokenInMemory(s.issueToken(alice));
        // The cache is static and outlives each fixture. Without this, "hello" in German left by
        // one test would answer the next one, and its request count would stay at 0.
        TranslateService::clearCache();
    }
    DevHttpServer &http() { return env.server().http(); }
    // Counts only the POSTs to the translation path, so other traffic to the server does not
    // disturb the tests. The cast matches the int literals it is compared with.
    int sent() { return int(env.server().http().requestsTo("POST", "/api/translate").size()); }
    std::optional<TranslateResult> translate(const QString &text, const QString &target)
    {
        // Waits until the task is done, so a test reads as plain sequential code. An empty
        // optional stands for no translation, whatever the cause. Tests that need two requests in
        // flight call the service directly instead.
        return await(service.translate(testRequests(), text, target));
    }
};

class TranslateTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void byCode_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("label");
        QTest::newRow("capitals and spaces") << " ES "
                                             << "es"
                                             << "Spanish";
        // The table ends with "ur", so a search that stopped one entry early would fall back to
        // English here.
        QTest::newRow("last of the table") << "ur"
                                           << "ur"
                                           << "Urdu";
        // The region is not cut off: "pt" is in the table, yet "pt-BR" matches no entry and gives
        // English.
        QTest::newRow("regional code") << "pt-BR"
                                       << "en"
                                       << "English";
        QTest::newRow("unknown") << "xx"
                                 << "en"
                                 << "English";
        QTest::newRow("empty") << ""
                               << "en"
                               << "English";
    }
    void byCode()
    {
        QFETCH(QString, code);
        QFETCH(QString, expected);
        QFETCH(QString, label);
        QCOMPARE(TranslateLang::byCode(code).code, expected);
        QCOMPARE(TranslateLang::byCode(code).label, label);
    }

    // Pins both the set and the order of the languages. The "last of the table" row of byCode
    // relies on "ur" staying at the end, so a new language added there needs a change in both
    // tests.
    void languageTableOrder()
    {
        QStringList codes;
        for (const TranslateLang &l : TranslateLang::all())
            codes << l.code;
        QCOMPARE(codes.join(','), QStringLiteral("en,bn,hi,ar,es,fr,de,pt,ru,zh,ja,ko,tr,id,ur"));
    }

    void blankTextSendsNothing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("spaces") << "   ";
        QTest::newRow("white space") << " \n\t ";
    }
    void blankTextSendsNothing()
    {
        QFETCH(QString, text);
        TranslateFixture f;
        QVERIFY(!f.translate(text, "de"));
        // The fixture is new, so zero means that the blank text was turned away before a request
        // was made, not that a request failed.
        QCOMPARE(f.sent(), 0);
    }

    // One request per (language, trimmed text); the reply is read and trimmed.
    void sameTextAsksOnce()
    {
        TranslateFixture f;
        const auto first = f.translate("  hello ", "de");
        QVERIFY(first);
        // The server answers with the target code in brackets and the text reversed. The reply
        // thus differs from the source and shows which language was asked for.
        QCOMPARE(first->text, QStringLiteral("[de] olleh"));
        QCOMPARE(first->displayLine(), QStringLiteral("German: [de] olleh"));
        QCOMPARE(first->targetCode, QStringLiteral("de"));
        QCOMPARE(first->sourceText, QStringLiteral("hello"));
        QCOMPARE(f.sent(), 1);
        // Compared as parsed objects, so key order and spacing do not matter, while an extra field
        // or untrimmed text would fail.
        QCOMPARE(QJsonDocument::fromJson(f.http().requests().constLast().body).object(),
                 QJsonDocument::fromJson(q("{'text':'hello','target':'de'}")).object());

        // Same text and language, written differently: answered from the cache.
        const auto again = f.translate("hello", " DE");
        QVERIFY(again);
        QCOMPARE(again->displayLine(), first->displayLine());
        QCOMPARE(f.sent(), 1);

        // Another language is another entry; an unknown code is English.
        QCOMPARE(f.translate("hello", "fr")->displayLine(), QStringLiteral("French: [fr] olleh"));
        // The "[en]" in the reply shows that the fallback to English happens before sending: the
        // server never sees "pt-BR".
        QCOMPARE(f.translate("hello", "pt-BR")->displayLine(), QStringLiteral("English: [en] olleh"));
        // Three requests for four calls: German, French and English each went out once, and " DE"
        // was a hit. The cache holds the same three keys.
        QCOMPARE(f.sent(), 3);
        QCOMPARE(TranslateService::cacheSize(), 3);
    }

    // A reply without a usable translation and every failure give none, and
    // none is never cached: the next call asks again.
    void noResultIsNotCached_data()
    {
        QTest::addColumn<int>("kind"); // 0 status with body, 1 drop, 2 malformed
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected"); // "" for none
        QTest::newRow("spaces only") << 0 << 200 << q("{'translated':'   '}") << "";
        QTest::newRow("missing") << 0 << 200 << q("{'other':'x'}") << "";
        QTest::newRow("null") << 0 << 200 << q("{'translated':null}") << "";
        // A JSON number is accepted and turned into text, unlike null or a missing field, which
        // count as no translation.
        QTest::newRow("number as text") << 0 << 200 << q("{'translated':42}") << "42";
        QTest::newRow("trimmed") << 0 << 200 << q("{'translated':' hola '}") << "hola";
        QTest::newRow("refused") << 0 << 422 << q("{'message':'Unsupported language'}") << "";
        QTest::newRow("server error") << 0 << 500 << q("{'message':'Boom'}") << "";
        QTest::newRow("not json") << 0 << 200 << QByteArray("<html></html>") << "";
        QTest::newRow("dropped") << 1 << 0 << QByteArray() << "";
        QTest::newRow("malformed") << 2 << 0 << QByteArray() << "";
    }
    void noResultIsNotCached()
    {
        QFETCH(int, kind);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        TranslateFixture f;
        // The body picks the content type: one that starts with '<' is sent as HTML, the others as
        // JSON. Drop and malformed ignore status and body, so their rows leave these empty.
        DevFault fault =
            kind == 0   ? DevFault::withStatus(status, body, body.startsWith('<') ? "text/html" : "application/json")
            : kind == 1 ? DevFault::drop()
                        : DevFault::malformed();
        // The fault applies once, so the second call below meets the normal server and can
        // succeed.
        f.http().setFault("POST", "/api/translate", fault.once());

        const auto result = f.translate("hello", "es");
        // The number of attempts behind a failed call is left open; at least one is required, and
        // later counts are measured from this value.
        const int afterFirst = f.sent();
        QVERIFY(afterFirst >= 1);
        if (expected.isEmpty()) {
            QVERIFY(!result);
            QCOMPARE(TranslateService::cacheSize(), 0);
            // Asked again, and this time the service answers.
            const auto retry = f.translate("hello", "es");
            // One more request proves that the missing result was not stored; a cached failure
            // would have left the count unchanged.
            QCOMPARE(f.sent(), afterFirst + 1);
            QVERIFY(retry);
            QCOMPARE(retry->text, QStringLiteral("[es] olleh"));
        } else {
            QVERIFY(result);
            QCOMPARE(result->text, expected);
            // A usable result, even one made from a number, comes from the cache the second time,
            // so the count does not move.
            QCOMPARE(f.translate("hello", "es")->text, expected);
            QCOMPARE(f.sent(), afterFirst);
        }
    }

    void unreachableServiceGivesNone()
    {
        TranslateFixture f;
        ApiConfig::setBaseUrlOverride(QStringLiteral("http://127.0.0.1:%1/api").arg(TestEnv::closedPort()));
        const auto result = f.translate("hello", "de");
        // Restored before the checks, because a failing QVERIFY or QCOMPARE returns from the test
        // at once and the override, which does not belong to the fixture, would stay in force.
        ApiConfig::setBaseUrlOverride(f.env.server().apiBase());
        QVERIFY(!result);
        QCOMPARE(TranslateService::cacheSize(), 0);
    }

    // Past 400 entries the 80 oldest go, by insertion; a repeated key keeps
    // its place.
    void cacheTrimsAt400()
    {
        TranslateFixture f;
        const auto text = [](int i) { return QStringLiteral("t%1").arg(i); };
        // The keys "t0" to "t399" are all different, so the cache is filled exactly to its limit
        // and nothing is trimmed yet.
        for (int i = 0; i < TranslateService::kCacheLimit; ++i)
            QVERIFY(f.translate(text(i), "de"));
        QCOMPARE(TranslateService::cacheSize(), 400);
        // Refreshing the oldest entry does not make it young.
        QVERIFY(f.translate(text(0), "de"));
        // Still 400 requests for 401 calls: "t0" was a cache hit.
        QCOMPARE(f.sent(), 400);

        QVERIFY(f.translate(text(400), "de"));
        // The 401st entry passes the limit and takes "t0" to "t79" with it: 401 - 80 = 321.
        QCOMPARE(TranslateService::cacheSize(), 321);
        QCOMPARE(f.sent(), 401);

        QVERIFY(f.translate(text(80), "de")); // oldest kept
        QCOMPARE(f.sent(), 401);
        // Asking again puts "t79" back and makes 322 entries, far below the limit, so no second
        // trim disturbs the checks that follow.
        QVERIFY(f.translate(text(79), "de")); // dropped: asked again
        QCOMPARE(f.sent(), 402);
        // "t0" was read just before the trim and went all the same, which shows that a hit does
        // not renew an entry's age.
        QVERIFY(f.translate(text(0), "de"));
        QCOMPARE(f.sent(), 403);
    }

    // A slow German reply that lands after the user switched to French says
    // it is German, so the caller can drop it; neither reply overwrites the
    // other's cache entry.
    void staleReplyAfterLanguageChange()
    {
        TranslateFixture f;
        // The delay is used up by one request. German is called first to take it, and French then
        // overtakes it.
        f.http().setFault("POST", "/api/translate", DevFault::delay(400).once());
        auto slowGerman = f.service.translate(testRequests(), QStringLiteral("hello"), QStringLiteral("de"));
        const auto french = f.translate("hello", "fr");
        const auto german = await(std::move(slowGerman));
        QVERIFY(french && german);
        QCOMPARE(f.sent(), 2);
        QCOMPARE(french->displayLine(), QStringLiteral("French: [fr] olleh"));
        QCOMPARE(german->displayLine(), QStringLiteral("German: [de] olleh"));

        // The text matches but the language does not. The caller has to make this check itself,
        // since the late German result is otherwise complete and valid.
        QVERIFY(!german->isCurrentFor("hello", "fr"));
        // Text and code are trimmed and case is ignored in the code. The third argument is left
        // out and counts as automatic translation being on.
        QVERIFY(french->isCurrentFor(" hello ", "FR"));

        // Asking again for the current language is answered from the cache,
        // with the right language.
        QCOMPARE(f.translate("hello", "fr")->displayLine(), QStringLiteral("French: [fr] olleh"));
        QCOMPARE(f.translate("hello", "de")->displayLine(), QStringLiteral("German: [de] olleh"));
        QCOMPARE(f.sent(), 2);
    }

    void isCurrentFor_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("autoOn");
        QTest::addColumn<bool>("current");
        QTest::newRow("same") << "hello"
                              << "de" << true << true;
        QTest::newRow("spaces and case") << "  hello"
                                         << " De " << true << true;
        QTest::newRow("language moved on") << "hello"
                                           << "fr" << true << false;
        // Text and language both match here; the switch alone makes the result out of date.
        QTest::newRow("switched off") << "hello"
                                      << "de" << false << false;
        QTest::newRow("text edited") << "hello!"
                                     << "de" << true << false;
    }
    void isCurrentFor()
    {
        QFETCH(QString, source);
        QFETCH(QString, target);
        QFETCH(bool, autoOn);
        QFETCH(bool, current);
        // Filled in member order: translation, language label, target code, source text. The last
        // two are what isCurrentFor compares with its arguments.
        const TranslateResult r{QStringLiteral("[de] olleh"), QStringLiteral("German"), QStringLiteral("de"),
                                QStringLiteral("hello")};
        QCOMPARE(r.isCurrentFor(source, target, autoOn), current);
    }

    // Two requests for the same key both go out; the later reply wins.
    void sameKeyTwiceInFlight()
    {
        TranslateFixture f;
        f.http().setFault("POST", "/api/translate", DevFault::delay(300).once());
        auto slow = f.service.translate(testRequests(), QStringLiteral("hi"), QStringLiteral("ko"));
        const auto fast = f.translate("hi", "ko");
        QVERIFY(fast);
        QVERIFY(await(std::move(slow)));
        // A request in flight is not shared: the cache is filled only when a reply arrives, so the
        // second call finds nothing and sends its own. Both replies land under one key, hence one
        // entry.
        QCOMPARE(f.sent(), 2);
        QCOMPARE(TranslateService::cacheSize(), 1);
    }

    // The service may go while its request runs.
    void serviceGoneMidRequest()
    {
        TranslateFixture f;
        f.http().setFault("POST", "/api/translate", DevFault::delay(200).once());
        // Held by pointer so that it can be destroyed before the fixture. The client it uses
        // belongs to the fixture and stays alive until the reply is in.
        auto service = std::make_unique<TranslateService>(&f.api);
        auto task = service->translate(testRequests(), QStringLiteral("bye"), QStringLiteral("ru"));
        // The reply is still held back by the delay, so the task has to finish without touching
        // the service again.
        service.reset();
        const auto result = await(std::move(task));
        QVERIFY(result);
        QCOMPARE(result->displayLine(), QStringLiteral("Russian: [ru] eyb"));
    }

    void prefsDefaults()
    {
        TestEnv env;
        QCOMPARE(TranslatePrefs::targetCode(), QStringLiteral("en"));
        QCOMPARE(TranslatePrefs::targetLang().label, QStringLiteral("English"));
        QVERIFY(!TranslatePrefs::isAutoEnabled());
    }

    void prefsSetTargetCode_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("stored");
        QTest::newRow("known") << "fr"
                               << "fr";
        QTest::newRow("capitals and spaces") << " KO "
                                             << "ko";
        // The setter stores the code of the language it found, not the text it was given, so an
        // unknown code is written as "en".
        QTest::newRow("unknown") << "klingon"
                                 << "en";
        QTest::newRow("regional") << "zh-TW"
                                  << "en";
    }
    void prefsSetTargetCode()
    {
        QFETCH(QString, code);
        QFETCH(QString, stored);
        TestEnv env;
        TranslatePrefs::setTargetCode(code);
        QCOMPARE(env.prefs().getString(PrefKeys::translateTarget), std::optional<QString>(stored));
        QCOMPARE(TranslatePrefs::targetCode(), stored);
        // Setting the code leaves automatic translation off; selectLanguage, used in the next
        // test, switches it on as well.
        QVERIFY(!TranslatePrefs::isAutoEnabled());
    }

    // Written values survive a new process (a new store over the same file).
    void prefsRoundTrip()
    {
        TestEnv env;
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("prefs.json"));
        {
            // Each block stands for one run of the program: its store ends with the block, and the
            // next one knows only what reached the file.
            Preferences store(path);
            Preferences::setInstance(&store);
            const TranslateLang chosen = TranslatePrefs::selectLanguage(QStringLiteral("JA"));
            QCOMPARE(chosen.code, QStringLiteral("ja"));
            QCOMPARE(chosen.label, QStringLiteral("Japanese"));
        }
        {
            Preferences store(path);
            Preferences::setInstance(&store);
            QCOMPARE(TranslatePrefs::targetCode(), QStringLiteral("ja"));
            QCOMPARE(TranslatePrefs::targetLang().label, QStringLiteral("Japanese"));
            // Nothing here called setAutoEnabled(true); selectLanguage did it in the first block.
            // Turning it off must leave the language alone, which the third block checks.
            QVERIFY(TranslatePrefs::isAutoEnabled());
            TranslatePrefs::setAutoEnabled(false);
        }
        {
            Preferences store(path);
            Preferences::setInstance(&store);
            QVERIFY(!TranslatePrefs::isAutoEnabled());
            QCOMPARE(TranslatePrefs::targetCode(), QStringLiteral("ja"));
        }
        // The last local store ended with its block, so the instance has to point at a living one
        // again before anything else reads preferences.
        Preferences::setInstance(&env.prefs());
    }

    // A code written by someone else is read back as stored; the language
    // falls back to English.
    void prefsForeignStoredCode()
    {
        TestEnv env;
        // Written straight to the store, because setTargetCode would have turned it into "en".
        env.prefs().setString(PrefKeys::translateTarget, QStringLiteral("pt-BR"));
        QCOMPARE(TranslatePrefs::targetCode(), QStringLiteral("pt-BR"));
        QCOMPARE(TranslatePrefs::targetLang().code, QStringLiteral("en"));
    }

    // A failing store never fails the caller.
    void prefsWriteFailureIsSwallowed()
    {
        TestEnv env;
        env.prefs().setFailWrites(true);
        // The chosen language is returned even though it could not be saved, so a caller can go on
        // with it for now.
        QCOMPARE(TranslatePrefs::selectLanguage(QStringLiteral("de")).code, QStringLiteral("de"));
    }
};

QTEST_GUILESS_MAIN(TranslateTest)
#include "test_translate.moc"
