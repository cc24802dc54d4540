#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QMap>
#include <QString>

#include <functional>

// The body of a multipart form with text fields and one file part. The file
// bytes are handed out in 32 KiB slices; after each slice the progress
// callback gets sent/total, capped at 0.99 (1.0 is reported once the reply
// has been read).
class MultipartBody : public QIODevice {
    Q_OBJECT
public:
    static constexpr qint64 kSliceSize = 32768;

    MultipartBody(const QMap<QString, QString> &fields, const QString &fieldName, const QString &fileName,
                  const QString &mimeType, QByteArray fileBytes, std::function<void(double)> onProgress,
                  QObject *parent = nullptr);

    QByteArray contentType() const;
    // Quotes become %22 and CR/LF are dropped, so a name cannot break the
    // part headers.
    static QString escapeHeaderValue(const QString &value);

    // Read once only: Qt re-sends a request whose connection closed before
    // any reply byte, and an upload that may have been stored must not go
    // twice.
    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    qint64 size() const override;
    qint64 bytesAvailable() const override { return size() - m_pos + QIODevice::bytesAvailable(); }
    bool atEnd() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    qint64 readSlice(char *data, qint64 maxSize);

    QByteArray m_boundary;
    QByteArray m_head;
    QByteArray m_file;
    QByteArray m_tail;
    qint64 m_reportedUpTo = 0;
    qint64 m_pos = 0;
    std::function<void(double)> m_onProgress;
};
