// The items of a reply's list, found without reading the reply whole.
#include "utils/json_extent.h"

#include <QJsonDocument>
#include <QtTest>

// Both tests are table driven. When a row expects refusal, the test stops after checking that no
// value came back, so that row's remaining columns are only filler.
class JsonExtentTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void itemsOf_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QStringList>("items");

        // Adds a row that must be refused. Refusal differs from an empty list, which is found and
        // has no items.
        const auto none = [](const char *name, const QByteArray &text) {
            QTest::newRow(name) << text << false << QStringList();
        };
        // The brackets and the escaped quote inside strings must not end an item or the list.
        // Blanks around an item are cut off, while those inside it stay, as in the first object.
        QTest::newRow("items as written, in order")
            << QByteArray("{\"conversations\":[{\"id\":1, \"a\":[2,\"]\"]} , 3,\"x\\\"]\",[],null]}") << true
            << QStringList{"{\"id\":1, \"a\":[2,\"]\"]}", "3", "\"x\\\"]\"", "[]", "null"};
        QTest::newRow("white space around")
            << QByteArray(" \r\n{ \"conversations\" :\t[ 1 ,\n2 ] } \n") << true << QStringList{"1", "2"};
        // The key must match in full and at the top level: neither `conversations_x` nor the list
        // nested in `m` may be taken.
        QTest::newRow("members before and after")
            << QByteArray("{\"conversations_x\":[9],\"next\":null,\"conversations\":[1],\"m\":{\"conversations\":[8]}}")
            << true << QStringList{"1"};
        QTest::newRow("empty list") << QByteArray("{\"conversations\":[ ]}") << true << QStringList();
        // The trailing comma makes this item invalid JSON, yet it is returned as written. Whoever
        // parses the item has to deal with it.
        QTest::newRow("items are not checked")
            << QByteArray("{\"conversations\":[{\"id\":1,}]}") << true << QStringList{"{\"id\":1,}"};

        none("empty text", "");
        none("not an object", "[1]");
        none("empty object", "{}");
        none("key absent", "{\"other\":[1]}");
        none("null", "{\"conversations\":null}");
        none("a number", "{\"conversations\":3}");
        none("an object", "{\"conversations\":{\"a\":[1]}}");
        none("escaped key", "{\"conversation\\u0073\":[1]}");
        none("another key escaped", "{\"\\u0061\":1,\"conversations\":[1]}");
        none("key twice", "{\"conversations\":[1],\"conversations\":[2]}");
        // Unlike the list's items, the other members are checked, both before and after the list,
        // so one bad value there spoils a good list.
        none("another member refused", "{\"a\":tru,\"conversations\":[1]}");
        none("another member refused after", "{\"conversations\":[1],\"a\":\"\xff\"}"); // not UTF-8
        none("comma before the list's end", "{\"conversations\":[1,]}");
        none("comma before the object's end", "{\"conversations\":[1],}");
        none("no comma between items", "{\"conversations\":[1 2]}");
        none("no colon", "{\"conversations\" [1]}");
        none("cut short", "{\"conversations\":[1,2");
        // The list itself is complete here, but nothing is returned unless the object around it is
        // closed too.
        none("cut short after the list", "{\"conversations\":[1]");
        none("bytes after the object", "{\"conversations\":[1]}x");
    }

    void itemsOf()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, found);
        QFETCH(QStringList, items);
        const auto got = JsonExtent::itemsOf(text.constData(), text.size(), "conversations");
        QCOMPARE(got.has_value(), found);
        if (!got)
            return;
        QStringList texts;
        // A string_view owns no bytes, so `text` has to stay alive until the items are copied into
        // QStrings here.
        for (const std::string_view item : *got)
            texts << QString::fromUtf8(item.data(), qsizetype(item.size()));
        QCOMPARE(texts, items);
    }

    // A list item the parser refuses is left out, the innermost one around
    // the refusal; what is not in a list, or not well formed, refuses all.
    void parseSkippingItems_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("read");
        QTest::addColumn<QByteArray>("expected"); // compact
        QTest::addColumn<int>("dropped");

        QTest::newRow("nothing refused") << QByteArray("{\"a\":[1,{\"b\":2}]}") << true
                                         << QByteArray("{\"a\":[1,{\"b\":2}]}") << 0;
        // 1e400 does not fit a double and the parser refuses it. The nearest list item around it
        // is the whole object, so `{"id":1e400}` goes and its neighbours stay.
        QTest::newRow("a number out of range among good items")
            << QByteArray("{\"c\":[{\"id\":1},{\"id\":1e400},{\"id\":3}],\"n\":2}") << true
            << QByteArray("{\"c\":[{\"id\":1},{\"id\":3}],\"n\":2}") << 1;
        // Here the number is itself an item of the inner list, so it goes alone and the object
        // with id 1 survives.
        QTest::newRow("the innermost item goes") << QByteArray("{\"c\":[{\"id\":1,\"r\":[1,-1e999,3]}]}") << true
                                                 << QByteArray("{\"c\":[{\"id\":1,\"r\":[1,3]}]}") << 1;
        // Dropping the first and the last item must take their commas along, or the remaining text
        // would not parse.
        QTest::newRow("two refused, the last item") << QByteArray("[1e400,2,1E+500]") << true << QByteArray("[2]") << 2;
        QTest::newRow("brackets inside strings") << QByteArray("[\"],[\",1e400,{\"k\":\"}\\\"]\"}]") << true
                                                 << QByteArray("[\"],[\",{\"k\":\"}\\\"]\"}]") << 1;
        // No list encloses the bad number, so there is nothing to leave out and the whole text is
        // refused, good list included.
        QTest::newRow("refused outside every list")
            << QByteArray("{\"id\":1e400,\"c\":[1]}") << false << QByteArray() << 0;
        // A bad word standing as an item is dropped like a number out of range. Broken structure
        // and bad UTF-8 are not, as the rows below show, even when the bad byte sits inside an
        // item.
        QTest::newRow("bad grammar in an item") << QByteArray("[1,tru,3]") << true << QByteArray("[1,3]") << 1;
        QTest::newRow("cut short") << QByteArray("[1,2") << false << QByteArray() << 0;
        QTest::newRow("bytes after it") << QByteArray("[1]x") << false << QByteArray() << 0;
        QTest::newRow("not UTF-8") << QByteArray("[\"\xff\",1]") << false << QByteArray() << 0;
    }

    void parseSkippingItems()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, read);
        QFETCH(QByteArray, expected);
        QFETCH(int, dropped);
        qsizetype left = 0;
        const std::optional<QJsonDocument> doc = JsonExtent::parseSkippingItems(text, &left);
        QCOMPARE(doc.has_value(), read);
        if (!doc)
            return;
        // QJsonObject keeps its keys sorted, so the expected texts must list them alphabetically.
        QCOMPARE(doc->toJson(QJsonDocument::Compact), expected);
        QCOMPARE(left, qsizetype(dropped));
    }
};

QTEST_GUILESS_MAIN(JsonExtentTest)
#include "test_json_extent.moc"
