// The items of a reply's list, found without reading the reply whole.
#include "utils/json_extent.h"

#include <QtTest>

class JsonExtentTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void itemsOf_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QStringList>("items");

        const auto none = [](const char *name, const QByteArray &text) {
            QTest::newRow(name) << text << false << QStringList();
        };
        QTest::newRow("items as written, in order")
            << QByteArray("{\"conversations\":[{\"id\":1, \"a\":[2,\"]\"]} , 3,\"x\\\"]\",[],null]}") << true
            << QStringList{"{\"id\":1, \"a\":[2,\"]\"]}", "3", "\"x\\\"]\"", "[]", "null"};
        QTest::newRow("white space around")
            << QByteArray(" \r\n{ \"conversations\" :\t[ 1 ,\n2 ] } \n") << true << QStringList{"1", "2"};
        QTest::newRow("members before and after")
            << QByteArray("{\"conversations_x\":[9],\"next\":null,\"conversations\":[1],\"m\":{\"conversations\":[8]}}")
            << true << QStringList{"1"};
        QTest::newRow("empty list") << QByteArray("{\"conversations\":[ ]}") << true << QStringList();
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
        none("another member refused", "{\"a\":tru,\"conversations\":[1]}");
        none("another member refused after", "{\"conversations\":[1],\"a\":\"\xff\"}"); // not UTF-8
        none("comma before the list's end", "{\"conversations\":[1,]}");
        none("comma before the object's end", "{\"conversations\":[1],}");
        none("no comma between items", "{\"conversations\":[1 2]}");
        none("no colon", "{\"conversations\" [1]}");
        none("cut short", "{\"conversations\":[1,2");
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
        for (const std::string_view item : *got)
            texts << QString::fromUtf8(item.data(), qsizetype(item.size()));
        QCOMPARE(texts, items);
    }
};

QTEST_GUILESS_MAIN(JsonExtentTest)
#include "test_json_extent.moc"
