#pragma once

#include "providers/chat_attach_flow.h"

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QToolButton;
class ProgressRing;

// The page before an attachment is sent: the (first) file as a zoomable
// picture on a dark page or as a file card on a light one, and a caption.
// Sending reports the send record, cancelling reports nothing; either way
// the page then pops. It uploads nothing itself.
class MediaPreviewScreen : public QWidget {
    Q_OBJECT
public:
    MediaPreviewScreen(QString filename, bool isImage, std::optional<QString> filePath, std::optional<QByteArray> bytes,
                       int count, QWidget *parent = nullptr);
    explicit MediaPreviewScreen(const AttachmentPreview &preview, QWidget *parent = nullptr);

    // The descriptive type line of the file card.
    static QString typeSubtitle(const QString &fileName);
    // The record as the page returns it, and back.
    static std::optional<AttachmentPreviewResult> resultFromRecord(const QVariant &record);

    QString title() const;
    int count() const { return qMax(1, m_count); }
    bool sending() const { return m_sending; }
    // Reports the send record and pops the page; once only.
    void send();
    // Reports nothing and pops the page; not while sending.
    void cancel();
    QVariantMap sendRecord() const;

    QPlainTextEdit *captionField() const { return m_caption; }
    QToolButton *sendButton() const { return m_send; }
    QToolButton *closeButton() const { return m_close; }

Q_SIGNALS:
    // The send record, or an invalid value for cancel; emitted once, just
    // before the page pops.
    void recordReady(QVariant record);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *imagePreview();
    QWidget *fileCard();
    void finish(const QVariant &record);
    // The caption as shown, input method text not yet committed included.
    QString captionText() const;

    QString m_filename;
    bool m_isImage = false;
    std::optional<QString> m_filePath;
    std::optional<QByteArray> m_bytes;
    int m_count = 1;
    bool m_sending = false;
    bool m_finished = false;
    QPlainTextEdit *m_caption = nullptr;
    QToolButton *m_send = nullptr;
    QToolButton *m_close = nullptr;
    ProgressRing *m_ring = nullptr;
};
