// Names from the service as the real widgets draw them: every text a widget
// paints is recorded, and a name must appear as the display rule makes it
// (bidi controls dropped, the rest kept, set apart in an isolate), never with
// an override or embedding that reorders it or its neighbours.
#include "support/fixtures.h"
#include "support/test_env.h"

#include "app/app_window_host.h"
#include "models/call_snapshot.h"
#include "screens/app_context.h"
#include "screens/apps_screen.h"
#include "screens/channels_screen.h"
#include "screens/group_settings_screen.h"
#include "screens/peer_profile_sheet.h"
#include "services/media/media_cache_service.h"
#include "utils/display_text.h"
#include "widgets/call_bubble.h"
#include "widgets/chat/chat_header.h"
#include "widgets/chat/message_list_view.h"
#include "widgets/chat/reply_bar.h"
#include "widgets/conversation_list_view.h"
#include "widgets/navigator.h"
#include "widgets/person_list_view.h"

#include <QPaintDevice>
#include <QPaintEngine>
#include <QTextItem>

#include <functional>
#include <memory>

namespace {
// A paint device that keeps the texts drawn on it, in drawing order.
class TextRecorder : public QPaintDevice {
    // Keeps text and throws away pixmaps, paths and polygons. Claiming AllFeatures keeps QPainter
    // from emulating what an engine lacks through paths or images, from which no text could be
    // read back.
    class Engine : public QPaintEngine {
    public:
        QString drawn;
        Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
        // Must be true, or QPainter refuses to start and nothing is recorded.
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override {}
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawPath(const QPainterPath &) override {}
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        // Qt may hand over one string as several items, for example where the font changes.
        // Joining them without a separator keeps such a name findable as one piece.
        void drawTextItem(const QPointF &, const QTextItem &item) override { drawn += item.text(); }
        Type type() const override { return User; }
    };

public:
    explicit TextRecorder(QSize size) : m_size(size) {}
    // The device owns its engine; QPaintDevice does not delete it.
    ~TextRecorder() override { delete m_engine; }
    // Hands out the same engine each time, so the texts of a widget and its children collect in
    // one string.
    QPaintEngine *paintEngine() const override { return m_engine; }
    QString drawn() const { return m_engine->drawn; }

protected:
    int metric(PaintDeviceMetric m) const override
    {
        switch (m) {
        case PdmWidth: return m_size.width();
        case PdmHeight: return m_size.height();
        // A rough physical size: 96 dots per inch is about 3.8 per millimetre, so 600 pixels give
        // 150 mm.
        case PdmWidthMM: return m_size.width() / 4;
        case PdmHeightMM: return m_size.height() / 4;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY: return 96;
        case PdmDepth: return 32;
        case PdmNumColors: return INT_MAX;
        case PdmDevicePixelRatio: return 1;
        // This metric wants the ratio in fixed point, and the scale factor itself stands for a
        // ratio of 1.
        case PdmDevicePixelRatioScaled: return int(QPaintDevice::devicePixelRatioFScale());
        }
        return 0;
    }

private:
    QSize m_size;
    Engine *m_engine = new Engine;
};

// Returns the text the widget and its children paint, run together in drawing order.
QString drawnBy(QWidget *widget)
{
    // Showing the widget and running the pending events lets layouts settle before its size is
    // read and it is rendered.
    widget->show();
    QCoreApplication::processEvents();
    TextRecorder recorder(widget->size());
    widget->render(&recorder);
    return recorder.drawn();
}

// The name drawn whole, or cut short with an ellipsis where its place is
// narrow (the start of the isolate, a leading part of the name, "…"); spaces
// aside.
bool drawsName(QString drawn, QString expected)
{
    // A wrapped label draws its lines without the spaces it broke at.
    drawn.remove(QLatin1Char(' '));
    // Spaces go from both strings so that they stay comparable; the isolate marks and a zero-width
    // joiner are other characters and remain.
    expected.remove(QLatin1Char(' '));
    if (drawn.contains(expected))
        return true;
    // Tries each isolate start, as a list draws many names. For "PayPal Support" drawn as U+2068,
    // "PayPalSu", "…", the start is at 0 and the ellipsis at 9, and those nine characters begin
    // the expected text, so it matches. At least one character must stand between the two, or a
    // bare ellipsis would match any name.
    for (qsizetype at = drawn.indexOf(QChar(0x2068)); at >= 0; at = drawn.indexOf(QChar(0x2068), at + 1)) {
        const qsizetype dots = drawn.indexOf(QChar(0x2026), at);
        if (dots > at + 1 && expected.startsWith(drawn.mid(at, dots - at)))
            return true;
    }
    return false;
}

bool hasBidiControl(const QString &text)
{
    // U+2068 and U+2069 are missing on purpose: the display rule adds that pair itself, so they
    // are expected in drawn text.
    static const QList<char16_t> controls{0x202A, 0x202B, 0x202C, 0x202D, 0x202E,
                                          0x2066, 0x2067, 0x200E, 0x200F, 0x061C};
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return controls.contains(c.unicode()); });
}

// Every name of the fixture at once, as the service would send them.
const QList<QPair<const char *, QString>> &names()
{
    // The first part labels the test row. The second is also the key into m_seeded, so the names
    // must differ as strings; the lookalike does, with its Cyrillic U+0430 in place of the Latin
    // "a".
    static const QList<QPair<const char *, QString>> list{
        {"right-to-left override", QString::fromUtf16(u"Chan\u202Elennahc\u202C News")},
        {"override in an app name", QString::fromUtf16(u"Pay\u202Etxt.exe")},
        {"left-to-right isolate", QString::fromUtf16(u"\u2066Eve\u2069 Admin")},
        {"zero-width joiner", QString::fromUtf16(u"Zoe\u200DAnn Lee")},
        {"lookalike", QString::fromUtf16(u"P\u0430yPal Support")},
        {"its plain twin", QStringLiteral("PayPal Support")},
    };
    return list;
}

// Built through fromJson, the way a reply from the service is read; the id also makes the address
// distinct.
User userNamed(qint64 id, const QString &name)
{
    return User::fromJson(QJsonObject{{"id", id}, {"name", name}, {"email", QStringLiteral("u%1@demo.test").arg(id)}});
}

Conversation groupNamed(qint64 id, const QString &name)
{
    return Conversation::fromJson(QJsonObject{{"id", id}, {"type", "group"}, {"name", name}});
}

// Adds a navigator to the session services. context() hands out a bare pointer to it, so nav must
// outlive the screens built with that context.
struct Fixture : SessionServices {
    std::unique_ptr<Navigator> nav = std::make_unique<Navigator>();
    AppContext context() { return SessionServices::context(nav.get()); }
};

// Builds the widget that draws `name` (or, for a list, every name of the
// fixture at once); it may wait for its loads. Owned by the caller.
struct Seeded {
    // Zero stands for nothing seeded, which is what a lookup of an unknown name in m_seeded gives.
    qint64 user = 0;
    qint64 group = 0;
};
using Site = std::function<QWidget *(Fixture &, const QString &name, Seeded seeded)>;
} // namespace

// Lets a test column and QFETCH carry a Site; the macro has to stand outside any namespace.
Q_DECLARE_METATYPE(Site)

class TestDisplayNames : public QObject {
    Q_OBJECT

    TestEnv m_env;
    // Filled once in initTestCase and then only read, to give each row the ids that belong to its
    // name.
    QHash<QString, Seeded> m_seeded;

private Q_SLOTS:
    // Fills the shared server once, before the rows run: for each name a channel, an app, a user,
    // a direct chat and a group. Sites that load from the service find their data here.
    void initTestCase()
    {
        DevService &s = m_env.server();
        const qint64 alice = s.addUser("alice", "alice@demo.test", DevService::kDemoPassword, "Alice");
        const qint64 owner = s.addUser("owner", "owner@demo.test", DevService::kDemoPassword, "Owner");
        for (const auto &[tag, name] : names()) {
            // Every other channel is one of alice's own ("My channels").
            const bool mine = m_seeded.size() % 2 == 0;
            // m_seeded grows by one at the end of each pass, so sizes 0, 2 and 4 make alice a
            // member, and 1, 3 and 5 leave the channel to the owner alone. Both parts of the
            // channels tab thus get names.
            s.chat.addConversation(mine ? QList<qint64>{owner, alice} : QList<qint64>{owner}, QStringLiteral("channel"),
                                   name);
            DevApp app;
            app.id = s.nextId();
            app.name = name;
            app.description = QStringLiteral("An app");
            s.chat.apps.append(app);
            // Each nextId() call gives another number, which keeps handle and address unique.
            // Neither is the user's id; that is what addUser returns.
            const qint64 user =
                s.addUser(QStringLiteral("u%1").arg(s.nextId()), QStringLiteral("%1@demo.test").arg(s.nextId()),
                          DevService::kDemoPassword, name);
            // A one-word handle would be drawn instead of the name.
            s.users[user].username.clear();
            s.chat.addConversation({alice, user});
            // The group carries the name and so does its second member, so the settings page has
            // it both as title and in the member list.
            const qint64 group = s.chat.addConversation({alice, user}, QStringLiteral("group"), name);
            m_seeded.insert(name, Seeded{user, group});
        }
    }

    void namesAreDrawnCleanAndIsolated_data()
    {
        QTest::addColumn<Site>("site");
        QTest::addColumn<QString>("name");

        const QList<QPair<const char *, Site>> sites{
            {"people list (users, search, members)",
             [](Fixture &, const QString &name, Seeded seeded) -> QWidget * {
                 // The name goes into each text field at once, so the check for controls covers
                 // whichever of them the row draws.
                 auto *list = new PersonListView;
                 PersonRow row;
                 row.id = seeded.user;
                 row.title = name;
                 row.subtitle = name;
                 row.avatarName = name;
                 list->setRows({row});
                 list->resize(600, 200);
                 return list;
             }},
            {"conversation list row",
             [](Fixture &, const QString &name, Seeded) -> QWidget * {
                 auto *list = new ConversationListView;
                 // The id is made up: the list draws what it is given and this site loads nothing.
                 list->setContent({}, {groupNamed(901, name)}, 1, std::nullopt);
                 list->resize(700, 300);
                 return list;
             }},
            {"conversation list people (search results)",
             [](Fixture &, const QString &name, Seeded seeded) -> QWidget * {
                 auto *list = new ConversationListView;
                 list->setContent({userNamed(seeded.user, name)}, {}, 1, std::nullopt);
                 list->resize(700, 300);
                 return list;
             }},
            {"chat header",
             [](Fixture &, const QString &name, Seeded) -> QWidget * {
                 auto *header = new ChatHeader(ChatHeader::Form::AppBar);
                 ChatHeaderData data;
                 data.title = name;
                 data.isGroup = true;
                 data.openedAsGroup = true;
                 header->setData(data);
                 header->resize(900, 64);
                 return header;
             }},
            {"reply bar",
             [](Fixture &, const QString &name, Seeded seeded) -> QWidget * {
                 auto *bar = new ReplyBar;
                 bar->setMessage(ChatMessage::fromJson(QJsonObject{
                     {"id", 5}, {"body", "hello"}, {"user", QJsonObject{{"id", seeded.user}, {"name", name}}}}));
                 bar->resize(700, 56);
                 return bar;
             }},
            {"call bubble",
             [](Fixture &, const QString &name, Seeded) -> QWidget * {
                 // The bubble needs a parent to sit in. The host is returned and owns it, so
                 // deleting the host frees both.
                 auto *host = new QWidget;
                 host->resize(1000, 700);
                 auto *bubble = new CallBubble(host);
                 CallSnapshot facts;
                 facts.peerName = name;
                 facts.stage = CallStage::connecting;
                 facts.minimized = true;
                 bubble->setSnapshot(facts);
                 bubble->show();
                 // The shadow paints the bubble through a picture of its own,
                 // where no text could be read back.
                 bubble->setGraphicsEffect(nullptr);
                 return host;
             }},
            {"peer profile sheet",
             [](Fixture &f, const QString &, Seeded seeded) -> QWidget * {
                 // A dialog of its own: drawn as itself.
                 auto *sheet = new PeerProfileSheet(&f.chat.users(), f.chat.mediaCache(), seeded.user, QString());
                 sheet->resize(600, 700);
                 sheet->show();
                 // On a timeout the QTRY macros leave through a plain return, which a function
                 // returning a pointer does not allow. The lambda gives them a void function to
                 // leave; the failure is recorded and the builder still returns its widget.
                 [&] { QTRY_COMPARE(sheet->phase(), PeerProfileSheet::Phase::Shown); }();
                 return sheet;
             }},
            {"group chat messages (sender names)",
             [](Fixture &, const QString &name, Seeded seeded) -> QWidget * {
                 auto *list = new MessageListView;
                 list->resize(800, 600);
                 const ChatMessage m =
                     ChatMessage::fromJson(QJsonObject{{"id", 77},
                                                       {"conversation_id", seeded.group},
                                                       {"user_id", seeded.user},
                                                       {"body", "hello"},
                                                       {"created_at", "2026-01-02T10:00:00Z"},
                                                       {"user", QJsonObject{{"id", seeded.user}, {"name", name}}}});
                 MessageListContext context;
                 // The viewer is user 1 and the sender is the seeded user, so this is somebody
                 // else's message in a group, where the sender's name is drawn.
                 context.myUserId = 1;
                 context.isGroup = true;
                 list->setMessages({m}, context);
                 return list;
             }},
            {"group settings (name, members)",
             [](Fixture &f, const QString &name, Seeded seeded) -> QWidget * {
                 auto *page = new GroupSettingsScreen(f.context(), seeded.group, name, std::nullopt);
                 page->resize(800, 1200);
                 [&] { QTRY_VERIFY(!page->loading()); }();
                 return page;
             }},
            {"channels tab (My channels, Discover)",
             [](Fixture &f, const QString &, Seeded) -> QWidget * {
                 // Opening a channel is not part of this test, so the callback is a coroutine that
                 // finishes at once.
                 auto *screen = new ChannelsScreen(f.context(), [](Conversation) -> QCoro::Task<void> { co_return; });
                 // Tall enough for all the seeded channels: a row outside the viewport would not
                 // be painted and its name not recorded.
                 screen->resize(700, 2000);
                 screen->load();
                 [&] { QTRY_COMPARE(screen->view(), people::ChannelsView::list); }();
                 return screen;
             }},
            {"app directory",
             [](Fixture &f, const QString &, Seeded) -> QWidget * {
                 auto *screen = new AppsScreen(f.context());
                 screen->resize(900, 2000);
                 // No load() call is needed here, unlike the channels tab; the test only waits
                 // until loading is over.
                 [&] { QTRY_VERIFY(!screen->loading()); }();
                 return screen;
             }},
        };
        // Each site is crossed with each name, so 11 sites and 6 names give 66 rows.
        for (const auto &[site, make] : sites)
            for (const auto &[tag, name] : names())
                QTest::addRow("%s: %s", site, tag) << make << name;
    }
    void namesAreDrawnCleanAndIsolated()
    {
        QFETCH(Site, site);
        QFETCH(QString, name);
        Fixture f;
        f.signIn(QStringLiteral("alice"));
        // Declared after the fixture, so that on an early return the widget is still destroyed
        // before the services and navigator it uses.
        std::unique_ptr<QWidget> widget(site(f, name, m_seeded.value(name)));
        QVERIFY(widget);
        const QString drawn = drawnBy(widget.get());
        // The expected text comes from the display rule itself. This test shows that the widgets
        // apply the rule; what the rule does is pinned down by the DisplayText tests.
        const QString expected = DisplayText::isolated(name);
        QVERIFY2(drawsName(drawn, expected), qPrintable(QStringLiteral("drawn: ") + drawn));
        // Nothing of the name's own controls is drawn.
        QVERIFY2(!hasBidiControl(drawn), qPrintable(drawn));
        // The widget goes first because it may still point at the navigator and services; the
        // store is closed last.
        widget.reset();
        f.nav.reset();
        f.store.close();
    }
};

QTEST_MAIN(TestDisplayNames)
#include "test_display_names.moc"
