// The rules behind the new-chat, new-group, group-settings and channel
// screens, without a window: contact rows and their titles, which view the
// new-chat body shows, the group checks, member roles and channel counts.
#include "providers/people_rules.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QtTest>

using people::UsersView;

namespace {
// Completes a sparse JSON object into a user. The id and name are filled in only when absent, so a
// test row names just the fields it is about. The object is taken by value, so the inserts never
// reach the caller's copy.
User userOf(QJsonObject o)
{
    if (!o.contains("id"))
        o.insert("id", 7);
    if (!o.contains("name"))
        o.insert("name", "Carol Nguyen");
    return User::fromJson(o);
}
} // namespace

// Qt Test runs the private slots in declaration order and pairs each slot with the one of the same
// name plus "_data", which fills the table that QFETCH reads. Renaming one of a pair without the
// other leaves the test without its rows.
class TestPeopleRules : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // An invalid QVariant stands for a row without a contact name, which is a different case from
    // a name made of blanks.
    void contactTitleAndSubtitle_data()
    {
        QTest::addColumn<QVariant>("contactName");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::newRow("no contact name") << QVariant() << "Carol Nguyen"
                                         << "@carol";
        QTest::newRow("same as display name") << QVariant("Carol Nguyen") << "Carol Nguyen"
                                              << "@carol";
        // The title comes out trimmed, yet the subtitle treats the padded name as a different one
        // and so repeats the display name before the handle.
        QTest::newRow("differs by blanks only") << QVariant(" Carol Nguyen ") << "Carol Nguyen"
                                                << "Carol Nguyen · @carol";
        QTest::newRow("own name") << QVariant("Mum") << "Mum"
                                  << "Carol Nguyen · @carol";
        // A blank name cannot serve as a title, so the display name takes over. The subtitle still
        // has the long form because a contact name is set.
        QTest::newRow("blank name") << QVariant("   ") << "Carol Nguyen"
                                    << "Carol Nguyen · @carol";
    }
    void contactTitleAndSubtitle()
    {
        QFETCH(QVariant, contactName);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        ContactYurnTeskUser row;
        row.displayName = QStringLiteral("Carol Nguyen");
        row.subtitle = QStringLiteral("@carol");
        // The optional stays unset for an invalid value. Setting it to an empty string instead
        // would turn the first row into the blank-name case, with the longer subtitle.
        if (contactName.isValid())
            row.contactName = contactName.toString();
        QCOMPARE(row.listTitle(), title);
        QCOMPARE(row.tileSubtitle(), subtitle);
    }

    // The number is reduced to digits; 11 or more digits are looked up whole
    // and then by their last 10, shorter ones only whole.
    void contactNameLookup_data()
    {
        QTest::addColumn<QJsonObject>("user");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("found");
        // Dropping the plus sign, blanks, brackets and dash leaves 15550103456, which is eleven
        // digits and is found whole.
        QTest::newRow("marks removed, whole")
            << QJsonObject{{"mobile", "+1 (555) 010-3456"}} << "15550103456" << QVariant("Whole");
        // The map holds only the ten-digit form, so the whole number misses and its last ten
        // digits, 5550103456, give the match.
        QTest::newRow("last ten of eleven")
            << QJsonObject{{"mobile", "+1 (555) 010-3456"}} << "5550103456" << QVariant("Tail");
        // The key is the number without its first digit. A ten-digit number is looked up only
        // whole, so no shorter tail may match it.
        QTest::newRow("ten digits not cut") << QJsonObject{{"mobile", "5550103456"}} << "550103456" << QVariant();
        // Here "Tail" is merely a name other than "Whole", so the test adds no second entry. The
        // seven digits 5550103 match whole.
        QTest::newRow("phone when no mobile") << QJsonObject{{"phone", "555-0103"}} << "5550103" << QVariant("Tail");
        QTest::newRow("no number") << QJsonObject{} << "" << QVariant();
    }
    void contactNameLookup()
    {
        QFETCH(QJsonObject, user);
        QFETCH(QString, key);
        QFETCH(QVariant, found);
        // When no match is expected the map still holds a name, "x", under the key. A lookup that
        // wrongly matched would therefore set contactName and fail the test.
        const QHash<QString, QString> map{{key, found.isValid() ? found.toString() : QStringLiteral("x")}};
        // A whole-number match wins over the tail when both are present.
        QHash<QString, QString> names = map;
        // Adds the ten-digit tail of the same number as a competing entry, so the row passes only
        // if the whole number is tried first.
        if (found == QVariant("Whole"))
            names.insert(QStringLiteral("5550103456"), QStringLiteral("Tail"));
        const ContactYurnTeskUser row = people::contactRowOf(userOf(user), names);
        if (found.isValid())
            QCOMPARE(row.contactName, std::optional<QString>(found.toString()));
        else
            QVERIFY(!row.contactName);
    }

    void contactRowsSortAndFilter()
    {
        QList<ContactYurnTeskUser> rows;
        for (const char *name : {"Bob", "alice", "Carl"}) {
            ContactYurnTeskUser r;
            r.displayName = QString::fromLatin1(name);
            r.subtitle = QStringLiteral("@") + QString::fromLatin1(name).toLower();
            rows << r;
        }
        // Set before sorting, while index 2 is still Carl. The username belongs to the row and
        // moves with it.
        rows[2].username = QStringLiteral("zed_c");
        people::sortContactRows(rows);
        QStringList titles;
        for (const auto &r : rows)
            titles << r.listTitle();
        // The order ignores case; a plain comparison by character code would put "alice" after
        // "Carl".
        QCOMPARE(titles, (QStringList{"alice", "Bob", "Carl"}));
        // The query is trimmed and compared without case. "zed" occurs only in Carl's username, so
        // this also shows that usernames are searched.
        QCOMPARE(people::filterContactRows(rows, QStringLiteral("  ZED ")).size(), 1);
        QCOMPARE(people::filterContactRows(rows, QStringLiteral("b")).size(), 1); // one character narrows too
        // A query of blanks counts as no filter and keeps all three rows.
        QCOMPARE(people::filterContactRows(rows, QStringLiteral("   ")).size(), 3);
    }

    // The body rules, first match wins.
    void usersViewRules_data()
    {
        // The positions in this list must agree with the indexes read in usersViewRules. The first
        // six are flags written as 0 or 1, the last three are counts.
        QTest::addColumn<QList<int>>("in"); // loading, refused, search, searching, searchErr, contactsErr, results,
                                            // rows, matching
        QTest::addColumn<int>("view");
        // The view is stored as an int, and the test converts its result the same way before
        // comparing.
        const auto row = [](const char *name, QList<int> in, UsersView v) { QTest::newRow(name) << in << int(v); };
        row("syncing", {1, 0, 0, 0, 0, 0, 0, 0, 0}, UsersView::syncingContacts);
        // Contacts are still loading, but search mode is on and a search is running, so the search
        // decides the view.
        row("syncing yields to search", {1, 0, 1, 1, 0, 0, 0, 0, 0}, UsersView::searching);
        row("refused", {0, 1, 0, 0, 0, 0, 0, 0, 0}, UsersView::allowContacts);
        // Refused contacts do not block the service search: its two results are shown although
        // there are no contact rows.
        row("refused but searching", {0, 1, 1, 0, 0, 0, 2, 0, 0}, UsersView::searchResults);
        row("search error", {0, 1, 1, 0, 1, 0, 0, 0, 0}, UsersView::searchError);
        // The error left by the previous search is still set, but the running search wins over it.
        row("error while a new search runs", {0, 1, 1, 1, 1, 0, 0, 0, 0}, UsersView::searching);
        row("no users", {0, 1, 1, 0, 0, 0, 0, 0, 0}, UsersView::noUsersFound);
        // The service found nobody, yet one of the three contact rows matches. That one is enough
        // for the results view instead of "no users".
        row("only matching contacts", {0, 0, 1, 0, 0, 0, 0, 3, 1}, UsersView::searchResults);
        // Both errors are set and there are no rows, so the contacts error is the one reported.
        row("contacts error without rows", {0, 0, 0, 0, 1, 1, 0, 0, 0}, UsersView::contactsError);
        // Search mode is off but the search error is still set, and it is shown even though two
        // contact rows match.
        row("stale search error in contacts mode", {0, 0, 0, 0, 1, 0, 0, 2, 2}, UsersView::contactsSearchError);
        // There are two contacts and none matches while search mode is off, as with a filter of a
        // single character. This differs from having no contacts at all.
        row("contacts filtered away", {0, 0, 0, 0, 0, 0, 0, 2, 0}, UsersView::noMatchingContacts);
        // A contacts error does not hide rows that are already there.
        row("contact rows", {0, 0, 0, 0, 0, 1, 0, 2, 2}, UsersView::contactRows);
        row("no contacts", {0, 0, 0, 0, 0, 0, 0, 0, 0}, UsersView::noContacts);
    }
    void usersViewRules()
    {
        QFETCH(QList<int>, in);
        QFETCH(int, view);
        people::UsersViewInput v;
        v.loadingContacts = in[0];
        v.contactsRefused = in[1];
        v.searchMode = in[2];
        v.searching = in[3];
        v.hasSearchError = in[4];
        v.hasContactsError = in[5];
        v.searchResults = in[6];
        v.contactRows = in[7];
        v.matchingContactRows = in[8];
        QCOMPARE(int(people::usersViewOf(v)), view);
    }

    // The length is taken after trimming: " a " has three characters but counts as one, while " ab
    // " counts as two and is searched.
    void searchModeNeedsTwoCharacters()
    {
        QVERIFY(!people::isSearchQuery(QStringLiteral(" a ")));
        QVERIFY(!people::isSearchQuery(QStringLiteral("    ")));
        QVERIFY(people::isSearchQuery(QStringLiteral(" ab ")));
    }

    // The name is checked before the members. The first case breaks both rules and reports only
    // the name; " Trip " with no members passes the name check and reaches the second. An empty
    // optional means the group may be created.
    void groupChecksInOrder()
    {
        QCOMPARE(people::groupCreateRefusal(QStringLiteral("   "), 0), std::optional<QString>("Enter a group name"));
        QCOMPARE(people::groupCreateRefusal(QString(), 2), std::optional<QString>("Enter a group name"));
        QCOMPARE(people::groupCreateRefusal(QStringLiteral(" Trip "), 0),
                 std::optional<QString>("Select at least one member"));
        QVERIFY(!people::groupCreateRefusal(QStringLiteral("Trip"), 1));
    }

    // Invalid variants stand for an unknown creator or a signed-out viewer. A member is protected
    // when they are the creator and the viewer is not that same person, so a signed-out viewer
    // also sees the creator as protected.
    void memberRoles_data()
    {
        QTest::addColumn<qint64>("member");
        QTest::addColumn<QVariant>("creator");
        QTest::addColumn<QVariant>("me");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("subtitle");
        QTest::addColumn<bool>("isProtected");
        QTest::newRow("creator sees self") << qint64(1) << QVariant(1) << QVariant(1) << "Ann (You)"
                                           << "Creator · ann@x.test" << false;
        QTest::newRow("member sees creator") << qint64(1) << QVariant(1) << QVariant(2) << "Ann"
                                             << "Creator · ann@x.test" << true;
        QTest::newRow("member sees self") << qint64(2) << QVariant(1) << QVariant(2) << "Ann (You)"
                                          << "ann@x.test" << false;
        QTest::newRow("no creator known") << qint64(1) << QVariant() << QVariant(2) << "Ann"
                                          << "ann@x.test" << false;
        QTest::newRow("signed out") << qint64(1) << QVariant(1) << QVariant() << "Ann"
                                    << "Creator · ann@x.test" << true;
    }
    void memberRoles()
    {
        QFETCH(qint64, member);
        QFETCH(QVariant, creator);
        QFETCH(QVariant, me);
        QFETCH(QString, title);
        QFETCH(QString, subtitle);
        QFETCH(bool, isProtected);
        const User u = userOf({{"id", member}, {"name", "Ann"}, {"email", "ann@x.test"}});
        // Invalid variants become nullopt rather than 0, because toLongLong on them would yield an
        // id of 0 instead of "unknown".
        const people::MemberRole role =
            people::memberRoleOf(member, creator.isValid() ? std::optional<qint64>(creator.toLongLong()) : std::nullopt,
                                 me.isValid() ? std::optional<qint64>(me.toLongLong()) : std::nullopt);
        QCOMPARE(people::memberTitle(u, role), title);
        QCOMPARE(people::memberSubtitle(u, role), subtitle);
        QCOMPARE(role.isProtected, isProtected);
        // Without an e-mail a non-creator has an empty subtitle.
        const User bare = userOf({{"id", member}, {"name", "Ann"}});
        QCOMPARE(people::memberSubtitle(bare, role), role.creator ? QStringLiteral("Creator") : QString());
    }

    // Zero gives the label without a number, and only 1 takes the singular.
    void addMembersLabel()
    {
        QCOMPARE(people::addMembersLabel(0), QStringLiteral("Add members"));
        QCOMPARE(people::addMembersLabel(1), QStringLiteral("Add 1 member"));
        QCOMPARE(people::addMembersLabel(2), QStringLiteral("Add 2 members"));
    }

    void subscriberCounts_data()
    {
        QTest::addColumn<QJsonObject>("channel");
        QTest::addColumn<bool>("mine");
        QTest::addColumn<QString>("text");
        const QJsonArray two{QJsonObject{{"id", 1}, {"name", "A"}}, QJsonObject{{"id", 2}, {"name", "B"}}};
        // The given count of 5 wins over the two listed users.
        QTest::newRow("count given") << QJsonObject{{"member_count", 5}, {"users", two}} << false << "5 subscribers";
        QTest::newRow("count of one, no singular") << QJsonObject{{"member_count", 1}} << true << "1 subscribers";
        // Without member_count, an own channel falls back to the length of its user list, here 2.
        // The next row has the same data but is not the user's own, and gives 0.
        QTest::newRow("mine without count") << QJsonObject{{"users", two}} << true << "2 subscribers";
        QTest::newRow("discover without count") << QJsonObject{{"users", two}} << false << "0 subscribers";
    }
    void subscriberCounts()
    {
        QFETCH(QJsonObject, channel);
        QFETCH(bool, mine);
        QFETCH(QString, text);
        // Completes each row into a channel, so the table holds only the fields that affect the
        // count.
        channel.insert("id", 40);
        channel.insert("type", "channel");
        channel.insert("name", "News");
        const Conversation c = Conversation::fromJson(channel);
        QCOMPARE(people::subscriberText(people::subscriberCount(c, mine)), text);
    }

    // The description typed at a channel's creation follows the count.
    void channelSubtitles_data()
    {
        QTest::addColumn<QJsonValue>("description");
        QTest::addColumn<QString>("text");
        // A null value here means that the key is left out of the JSON altogether, not sent as
        // null.
        QTest::newRow("none") << QJsonValue() << "4 subscribers";
        QTest::newRow("blanks only") << QJsonValue(" \n ") << "4 subscribers";
        QTest::newRow("one line") << QJsonValue("  Daily trail news ") << "4 subscribers \u00B7 Daily trail news";
        // The line break becomes a blank, so the subtitle stays on one line.
        QTest::newRow("lines") << QJsonValue("Routes\nand gear") << "4 subscribers \u00B7 Routes and gear";
    }
    void channelSubtitles()
    {
        QFETCH(QJsonValue, description);
        QFETCH(QString, text);
        QJsonObject json{{"id", 40}, {"type", "channel"}, {"name", "News"}, {"member_count", 4}};
        if (!description.isNull())
            json.insert("description", description);
        const Conversation c = Conversation::fromJson(json);
        QCOMPARE(people::channelSubtitle(c, false), text);
        // And it survives the local copy.
        QCOMPARE(Conversation::fromJson(c.toJson()).description(), c.description());
    }

    // The last two arguments are row counts, and they weigh differently. Any row keeps the list
    // during loading, as the 2 in the second case does. After an error only the third argument
    // counts: 0 and 3 give the error, 1 and 0 give the list.
    void channelViews()
    {
        using people::ChannelsView;
        QCOMPARE(people::channelsViewOf(true, false, 0, 0), ChannelsView::spinner);
        QCOMPARE(people::channelsViewOf(true, false, 0, 2), ChannelsView::list);  // a reload keeps the rows
        QCOMPARE(people::channelsViewOf(false, true, 0, 3), ChannelsView::error); // discover hidden by the error
        QCOMPARE(people::channelsViewOf(false, true, 1, 0), ChannelsView::list);
        QCOMPARE(people::channelsViewOf(false, false, 0, 0), ChannelsView::list); // "Create channel" and the text
    }
};

// The guiless main creates only a QCoreApplication, which is enough as long as no test here
// touches a widget.
QTEST_GUILESS_MAIN(TestPeopleRules)
#include "test_people_rules.moc"
