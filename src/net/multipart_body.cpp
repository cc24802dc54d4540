/*
 * Serves a form upload as one forward-only stream of three parts: a head with the text fields and
 * the file part's headers, the file bytes, and the closing boundary. The constructor builds head
 * and tail in full, so the total size is known before the first read. Reads then move one position
 * through the parts, reporting progress on the way.
 */
#include "net/multipart_body.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cstring>

MultipartBody::MultipartBody(const QMap<QString, QString> &fields, const QString &fieldName, const QString &fileName,
                             const QString &mimeType, QByteArray fileBytes, std::function<void(double)> onProgress,
                             QObject *parent)
    : QIODevice(parent)
    , m_file(std::move(fileBytes))
    , m_onProgress(std::move(onProgress))
{
    // Sixteen random bytes become 32 hex digits, so the boundary is very unlikely to occur in the
    // file's own bytes, where it would end the part early.
    quint64 r[2] = {QRandomGenerator::system()->generate64(), QRandomGenerator::system()->generate64()};
    m_boundary = "yurntesk-" + QByteArray(reinterpret_cast<const char *>(r), sizeof r).toHex();

    for (auto it = fields.cbegin(); it != fields.cend(); ++it) {
        m_head += "--" + m_boundary + "\r\n";
        m_head += "Content-Disposition: form-data; name=\"" + escapeHeaderValue(it.key()).toUtf8() + "\"\r\n\r\n";
        m_head += it.value().toUtf8() + "\r\n";
    }
    m_head += "--" + m_boundary + "\r\n";
    m_head += "Content-Disposition: form-data; name=\"" + escapeHeaderValue(fieldName).toUtf8() + "\"; filename=\""
              + escapeHeaderValue(fileName).toUtf8() + "\"\r\n";
    m_head += "Content-Type: " + escapeHeaderValue(mimeType).toUtf8() + "\r\n\r\n";
    // The leading line break belongs to the boundary, not to the file's content.
    m_tail = "\r\n--" + m_boundary + "--\r\n";
}

QByteArray MultipartBody::contentType() const
{
    return "multipart/form-data; boundary=" + m_boundary;
}

QString MultipartBody::escapeHeaderValue(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (QChar c : value) {
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            continue;
        if (c == QLatin1Char('"'))
            out += QLatin1String("%22");
        else
            out += c;
    }
    return out;
}

qint64 MultipartBody::size() const
{
    return m_head.size() + m_file.size() + m_tail.size();
}

bool MultipartBody::atEnd() const
{
    return m_pos >= size();
}

qint64 MultipartBody::readData(char *data, qint64 maxSize)
{
    const qint64 n = readSlice(data, maxSize);
    if (n > 0)
        m_pos += n;
    return n;
}

qint64 MultipartBody::readSlice(char *data, qint64 maxSize)
{
    const qint64 at = m_pos;
    const qint64 headEnd = m_head.size();
    const qint64 fileEnd = headEnd + m_file.size();
    // On a sequential device -1 means the end, while 0 would mean only that nothing is there yet.
    if (at >= size())
        return -1;

    // One call never crosses from one part into the next, so it may give less than was asked for.
    if (at < headEnd) {
        const qint64 n = std::min(maxSize, headEnd - at);
        std::memcpy(data, m_head.constData() + at, size_t(n));
        return n;
    }
    if (at < fileEnd) {
        const qint64 inFile = at - headEnd;
        // The end of the slice the position is in: at 40000 in a file of 50000 bytes, the slice
        // would end at 65536, is cut to 50000, and at most 10000 bytes are given.
        const qint64 sliceEnd = std::min<qint64>((inFile / kSliceSize + 1) * kSliceSize, m_file.size());
        const qint64 n = std::min(maxSize, sliceEnd - inFile);
        std::memcpy(data, m_file.constData() + inFile, size_t(n));
        const qint64 sent = inFile + n;
        // Smaller reads report only when they complete a slice: with reads of 16384 bytes, every
        // second one does.
        if (sent == sliceEnd && sent > m_reportedUpTo) {
            m_reportedUpTo = sent;
            if (m_onProgress && !m_file.isEmpty())
                m_onProgress(std::clamp(double(sent) / double(m_file.size()), 0.0, 0.99));
        }
        return n;
    }
    const qint64 inTail = at - fileEnd;
    const qint64 n = std::min(maxSize, qint64(m_tail.size()) - inTail);
    std::memcpy(data, m_tail.constData() + inTail, size_t(n));
    return n;
}
