/*
 * Splits a multipart/form-data body that is already in memory into its parts, and finds one of
 * them by name and kind. The boundary comes from the content type; the parser then walks from
 * delimiter to delimiter, reading each part's headers and copying its data. Broken framing gives
 * nullopt, never a partial list.
 */
#include "dev_form.h"

namespace {
// `param` must be lower case, as only the header's side is lowered. A missing parameter and an
// empty one both give an empty result.
QByteArray headerParam(const QByteArray &header, const QByteArray &param)
{
    for (const QByteArray &item : header.split(';')) {
        const QByteArray t = item.trimmed();
        const int eq = t.indexOf('=');
        if (eq <= 0 || t.left(eq).trimmed().toLower() != param)
            continue;
        QByteArray v = t.mid(eq + 1).trimmed();
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"'))
            v = v.mid(1, v.size() - 2);
        return v;
    }
    return {};
}

std::optional<QList<DevFormPart>> parseFormDataImpl(const QByteArray &contentType, const QByteArray &body)
{
    if (!contentType.trimmed().toLower().startsWith("multipart/form-data"))
        return std::nullopt;
    // Read from the header as it came, since boundaries are case-sensitive.
    const QByteArray boundary = headerParam(contentType, "boundary");
    if (boundary.isEmpty() || boundary.size() > 200)
        return std::nullopt;
    const QByteArray delimiter = QByteArray("--") + boundary;
    // The line break before a delimiter belongs to the delimiter, so it is left out of the part's
    // data.
    const QByteArray innerDelimiter = QByteArray("\r\n") + delimiter;
    QList<DevFormPart> parts;
    qsizetype pos = body.indexOf(delimiter);
    if (pos < 0)
        return std::nullopt;
    // At the top of each pass `pos` is at the "--" of a delimiter. A body cut short fails one of
    // the checks below.
    for (;;) {
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--")
            return parts; // closing delimiter
        if (body.mid(pos, 2) != "\r\n")
            return std::nullopt;
        pos += 2;
        const qsizetype headEnd = body.indexOf("\r\n\r\n", pos);
        if (headEnd < 0)
            return std::nullopt;
        const qsizetype next = body.indexOf(innerDelimiter, headEnd + 4);
        if (next < 0)
            return std::nullopt;
        DevFormPart part;
        for (const QByteArray &line : body.mid(pos, headEnd - pos).split('\n')) {
            const QByteArray l = line.trimmed();
            const int colon = l.indexOf(':');
            if (colon <= 0)
                continue;
            const QByteArray name = l.left(colon).trimmed().toLower();
            const QByteArray value = l.mid(colon + 1).trimmed();
            if (name == "content-disposition") {
                part.name = headerParam(value, "name");
                // Decides file or plain field by the parameter's presence, so an empty file name
                // still makes a file.
                part.isFile = value.contains("filename=");
                part.fileName = headerParam(value, "filename");
            } else if (name == "content-type") {
                part.contentType = value;
            }
        }
        // With headEnd at 60 and next at 69, the data is the 5 bytes from 64; `pos` then moves to
        // 71, past the line break.
        part.data = body.mid(headEnd + 4, next - headEnd - 4);
        parts << part;
        pos = next + 2;
    }
}

} // namespace

std::optional<QList<DevFormPart>> parseFormData(const QByteArray &contentType, const QByteArray &body)
{
    return parseFormDataImpl(contentType, body);
}

// The pointer refers into `parts`, so it is valid only while that list lives unchanged.
const DevFormPart *findFormPart(const QList<DevFormPart> &parts, const QByteArray &name, bool file)
{
    for (const DevFormPart &p : parts) {
        if (p.name == name && p.isFile == file)
            return &p;
    }
    return nullptr;
}
