/*
 * Checks that a picture shows the same from a plain path and from a file URL, and that a broken or
 * missing file yields the fallback widget instead. Each test writes into its own temporary
 * directory, which goes away with the test.
 */
#include "widgets/local_file_image.h"

#include <QLabel>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

class LocalFileImageTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pathAndFileUrlShowTheSamePicture_data()
    {
        QTest::addColumn<bool>("asUrl");
        QTest::newRow("plain path") << false;
        QTest::newRow("file url") << true;
    }
    void pathAndFileUrlShowTheSamePicture()
    {
        QFETCH(bool, asUrl);
        QTemporaryDir dir;
        const QString path = dir.path() + "/p.png";
        QImage img(40, 20, QImage::Format_RGB32);
        img.fill(Qt::red);
        QVERIFY(img.save(path));
        auto *fallback = new QLabel("none");
        // The guard turns null once the label is deleted, so the last check proves that an
        // unneeded fallback is destroyed, not just left unused.
        QPointer<QLabel> fallbackGuard(fallback);
        QWidget parent;
        QWidget *view = buildLocalFileImage(asUrl ? QUrl::fromLocalFile(path).toString() : path, fallback,
                                            Qt::KeepAspectRatio, {}, &parent);
        auto *label = qobject_cast<QLabel *>(view);
        QVERIFY(label && label != fallbackGuard.data());
        QCOMPARE(label->pixmap().size(), QSize(40, 20));
        QVERIFY(fallbackGuard.isNull());
    }

    void brokenOrMissingFileShowsFallback()
    {
        QTemporaryDir dir;
        const QString broken = dir.path() + "/b.png";
        QFile f(broken);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not a picture");
        f.close();
        // The fallback must come back as the same object, now a child of parent, which deletes it
        // when each pass ends.
        for (const QString &path : QStringList{broken, dir.path() + "/missing.png"}) {
            auto *fallback = new QLabel("none");
            QWidget parent;
            QCOMPARE(buildLocalFileImage(path, fallback, Qt::KeepAspectRatio, {}, &parent), fallback);
            QCOMPARE(fallback->parentWidget(), &parent);
        }
    }
};

QTEST_MAIN(LocalFileImageTest)
#include "test_local_file_image.moc"
