#include "net/api_client.h"

#include "config/api_config.h"
#include "config/pref_keys.h"
#include "platform/preferences.h"
#include "platform/secure_store.h"
#include "net/api_exception.h"
#include "platform/local_files.h"
#include "net/http_transport.h"
#include "net/multipart_body.h"
#include "utils/logging.h"
#include "utils/worker_task.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStringDecoder>
#include <QTimer>

#include <QCoroSignal>
#include <QCoroTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {
// Tells a reply from the last one of its address: its length and a hash
// seeded per process, so a service can't aim for a match. One pass over the
// bytes: it runs on every poll of a megabytes-long list.
QByteArray replyDigest(const QByteArray &body)
{
    static const size_t seed = size_t(QRandomGenerator::system()->generate64());
    const quint64 parts[2] = {quint64(body.size()), quint64(qHash(body, seed))};
    return QByteArray(reinterpret_cast<const char *>(parts), sizeof parts);
}
// --- reading the key order of the "errors" object -------------------------
// QJsonObject keeps keys sorted, but the first field error in the reply's own
// order is the one to show, so the order is read from the text itself.
class KeyOrderScanner {
public:
    explicit KeyOrderScanner(const QString &text) : m_p(text.constData()), m_end(m_p + text.size()) {}

    QStringList keysOfMember(const QString &member)
    {
        QStringList keys;
        ws();
        if (!eat('{'))
            return keys;
        ws();
        if (eat('}'))
            return keys;
        for (;;) {
            ws();
            QString key;
            if (!string(&key))
                return {};
            ws();
            if (!eat(':'))
                return {};
            ws();
            if (key == member && peek('{')) {
                keys = objectKeys();
            } else if (!skipValue()) {
                return {};
            }
            ws();
            if (eat(','))
                continue;
            return keys;
        }
    }

private:
    QStringList objectKeys()
    {
        QStringList keys;
        eat('{');
        ws();
        if (eat('}'))
            return keys;
        for (;;) {
            ws();
            QString key;
            if (!string(&key))
                return keys;
            ws();
            if (!eat(':'))
                return keys;
            ws();
            keys << key;
            if (!skipValue())
                return keys;
            ws();
            if (eat(','))
                continue;
            eat('}');
            return keys;
        }
    }

    bool peek(char c) const { return m_p < m_end && *m_p == QLatin1Char(c); }
    bool eat(char c)
    {
        if (!peek(c))
            return false;
        ++m_p;
        return true;
    }
    void ws()
    {
        while (m_p < m_end && (*m_p == u' ' || *m_p == u'\t' || *m_p == u'\n' || *m_p == u'\r'))
            ++m_p;
    }
    bool string(QString *out)
    {
        if (!eat('"'))
            return false;
        while (m_p < m_end) {
            const QChar c = *m_p++;
            if (c == u'"')
                return true;
            if (c != u'\\') {
                *out += c;
                continue;
            }
            if (m_p >= m_end)
                return false;
            const QChar e = *m_p++;
            switch (e.unicode()) {
            case 'b': *out += u'\b'; break;
            case 'f': *out += u'\f'; break;
            case 'n': *out += u'\n'; break;
            case 'r': *out += u'\r'; break;
            case 't': *out += u'\t'; break;
            case 'u': {
                if (m_end - m_p < 4)
                    return false;
                bool ok = false;
                const ushort code = QString(m_p, 4).toUShort(&ok, 16);
                if (!ok)
                    return false;
                m_p += 4;
                *out += QChar(code);
                break;
            }
            default: *out += e; break;
            }
        }
        return false;
    }
    bool skipValue()
    {
        if (peek('"')) {
            QString ignored;
            return string(&ignored);
        }
        if (peek('{') || peek('[')) {
            int depth = 0;
            while (m_p < m_end) {
                if (peek('"')) {
                    QString ignored;
                    if (!string(&ignored))
                        return false;
                    continue;
                }
                const QChar c = *m_p++;
                if (c == u'{' || c == u'[')
                    ++depth;
                else if (c == u'}' || c == u']') {
                    if (--depth == 0)
                        return true;
                }
            }
            return false;
        }
        while (m_p < m_end && *m_p != u',' && *m_p != u'}' && *m_p != u']')
            ++m_p;
        return true;
    }

    const QChar *m_p;
    const QChar *m_end;
};

// The text form of a JSON value, as a person would read it.
QString textForm(const QJsonValue &v)
{
    switch (v.type()) {
    case QJsonValue::String: return v.toString();
    case QJsonValue::Bool: return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double: {
        const double d = v.toDouble();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e15)
            return QString::number(qint64(d));
        return QString::number(d, 'g', 17);
    }
    case QJsonValue::Array: return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object: return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    default: return QStringLiteral("null");
    }
}

// The encoding a reply's text is read in: its charset, else UTF-8 for JSON;
// none means Latin-1.
std::optional<QStringConverter::Encoding> textEncoding(const QByteArray &contentType)
{
    const QString ct = QString::fromLatin1(contentType).toLower();
    static const QRegularExpression charsetRe(QStringLiteral("charset\\s*=\\s*\"?([^\";\\s]+)"));
    const auto match = charsetRe.match(ct);
    if (match.hasMatch())
        return QStringConverter::encodingForName(match.captured(1).toLatin1().constData());
    if (ct.startsWith(QLatin1String("application/json")))
        return QStringConverter::Utf8;
    return std::nullopt;
}

bool isUtf8Json(const QByteArray &contentType)
{
    return textEncoding(contentType) == QStringConverter::Utf8;
}

// Whether the bytes are valid UTF-8 with no byte order mark, checked in
// slices so that no copy of the text is made.
bool isPlainUtf8(const QByteArray &body)
{
    if (body.startsWith("\xEF\xBB\xBF"))
        return false;
    // Stateful: a character cut by a slice's end goes on in the next; one cut
    // by the body's end leaves JSON that does not parse.
    QStringDecoder decoder(QStringConverter::Utf8);
    constexpr qsizetype kSlice = 64 * 1024;
    const std::unique_ptr<QChar[]> out(new QChar[decoder.requiredSpace(kSlice)]);
    for (qsizetype at = 0; at < body.size(); at += kSlice) {
        const QByteArrayView slice(body.constData() + at, std::min(kSlice, body.size() - at));
        decoder.appendToBuffer(out.get(), slice);
        if (decoder.hasError())
            return false;
    }
    return true;
}

// The common reply, a JSON object in valid UTF-8, read straight from its
// bytes; none for anything else, which the general reading below handles
// with its exact failures. (The general road widens the text to UTF-16
// twice: several times a long list's size, for the same object.)
std::optional<QJsonObject> plainJsonObject(const QByteArray &contentType, const QByteArray &body)
{
    if (!isUtf8Json(contentType))
        return std::nullopt;
    qsizetype first = 0;
    while (first < body.size() && QChar::isSpace(uchar(body.at(first))))
        ++first;
    if (first >= body.size() || body.at(first) != '{' || !isPlainUtf8(body))
        return std::nullopt;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

std::optional<QString> decodeText(const QByteArray &contentType, const QByteArray &body)
{
    const std::optional<QStringConverter::Encoding> encoding = textEncoding(contentType);
    if (!encoding)
        return QString::fromLatin1(body);
    QStringDecoder decoder(*encoding, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(body);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Parses any JSON value: QJsonDocument only takes objects and arrays, so the
// text is read inside a one-element array.
std::optional<QJsonValue> parseAnyJson(const QString &text, QString *error)
{
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson((QLatin1Char('[') + text + QLatin1Char(']')).toUtf8(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) {
        *error = err.error != QJsonParseError::NoError ? err.errorString() : QStringLiteral("not a single JSON value");
        return std::nullopt;
    }
    return doc.array().at(0);
}

bool isFiniteJson(const QJsonValue &v)
{
    if (v.isDouble())
        return std::isfinite(v.toDouble());
    if (v.isArray()) {
        for (const QJsonValue &item : v.toArray())
            if (!isFiniteJson(item))
                return false;
    }
    if (v.isObject()) {
        const QJsonObject obj = v.toObject();
        for (auto it = obj.begin(); it != obj.end(); ++it)
            if (!isFiniteJson(it.value()))
                return false;
    }
    return true;
}

bool isValidMediaType(const QString &type)
{
    static const QRegularExpression re(
        QStringLiteral("^[A-Za-z0-9!#$&^_.+-]+/[A-Za-z0-9!#$&^_.+-]+(\\s*;\\s*[A-Za-z0-9!#$&^_.+-]+=[^;\\r\\n]*)*$"));
    return re.match(type.trimmed()).hasMatch();
}

} // namespace

ApiClient::ApiClient(QObject *parent) : QObject(parent) {}

ApiClient::~ApiClient()
{
    *m_alive = false;
    // Requests waiting for a token check end as cancelled, not never.
    Q_EMIT tokenCheckEnded();
    // Running requests end as cancelled on the next turn.
    if (HttpTransport *transport = HttpTransport::made())
        transport->cancelGroup(this);
}

QUrl ApiClient::buildUrl(const QString &path, const std::optional<Query> &query)
{
    QString base = ApiConfig::baseUrl();
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    QString joined = base + (path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path);
    if (query && !query->isEmpty()) {
        const int q = joined.indexOf(QLatin1Char('?'));
        if (q >= 0)
            joined.truncate(q);
        QStringList parts;
        for (auto it = query->cbegin(); it != query->cend(); ++it) {
            parts << QString::fromLatin1(QUrl::toPercentEncoding(it.key())) + QLatin1Char('=')
                         + QString::fromLatin1(QUrl::toPercentEncoding(it.value()));
        }
        joined += QLatin1Char('?') + parts.join(QLatin1Char('&'));
    }
    // The polls ask for the same few addresses many times a second: each
    // is parsed once.
    thread_local QHash<QString, QUrl> parsed;
    if (const auto known = parsed.constFind(joined); known != parsed.cend())
        return *known;
    if (parsed.size() >= 64)
        parsed.clear();
    const QUrl url(joined, QUrl::TolerantMode);
    parsed.insert(joined, url);
    return url;
}

QString ApiClient::mimeTypeForFileName(const QString &fileName)
{
    static const std::pair<const char *, const char *> table[] = {
        {".m4a", "audio/mp4"},   {".aac", "audio/mp4"},       {".webm", "video/webm"},      {".wav", "audio/wav"},
        {".ogg", "audio/ogg"},   {".opus", "audio/ogg"},      {".mp3", "audio/mpeg"},       {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"}, {".png", "image/png"},       {".webp", "image/webp"},      {".gif", "image/gif"},
        {".heic", "image/heic"}, {".heif", "image/heif"},     {".pdf", "application/pdf"},  {".mp4", "video/mp4"},
        {".m4v", "video/mp4"},   {".mov", "video/quicktime"}, {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"},
        {".3gp", "video/3gpp"},
    };
    const QString lower = fileName.toLower();
    for (const auto &[ending, type] : table) {
        if (lower.endsWith(QLatin1String(ending)))
            return QString::fromLatin1(type);
    }
    return QStringLiteral("application/octet-stream");
}

QByteArray ApiClient::encodeBody(const QJsonValue &body)
{
    if (!isFiniteJson(body))
        throw AppError(QStringLiteral("Request body holds a number that is not finite"));
    if (body.isObject())
        return QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact);
    if (body.isArray())
        return QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    QByteArray wrapped = QJsonDocument(QJsonArray{body}).toJson(QJsonDocument::Compact);
    return wrapped.mid(1, wrapped.size() - 2);
}

bool ApiClient::isUtf8JsonSuccess(int status, const QByteArray &contentType)
{
    return status >= 200 && status <= 299 && isUtf8Json(contentType);
}

QJsonObject ApiClient::decodeReply(int status, const QByteArray &contentType, const QByteArray &body)
{
    const bool ok2xx = status >= 200 && status <= 299;
    if (ok2xx) {
        if (std::optional<QJsonObject> obj = plainJsonObject(contentType, body))
            return std::move(*obj);
    }
    const std::optional<QString> text = decodeText(contentType, body);
    if (!text) {
        if (ok2xx)
            throw AppError(QStringLiteral("Reply is not valid text in its declared encoding"));
        throw ApiException(QStringLiteral("Request failed"), status);
    }

    QJsonObject obj;
    bool parsed = true;
    QString parseError;
    if (!text->isEmpty()) {
        const std::optional<QJsonValue> value = parseAnyJson(*text, &parseError);
        if (!value)
            parsed = false;
        else if (value->isObject())
            obj = value->toObject();
        else
            obj.insert(QStringLiteral("data"), *value);
    }

    if (ok2xx) {
        if (!parsed)
            throw AppError(QStringLiteral("FormatException: ") + parseError);
        return obj;
    }
    if (!parsed)
        throw ApiException(QStringLiteral("Request failed"), status);

    QString message = QStringLiteral("Request failed");
    const QJsonValue msg = obj.value(QStringLiteral("message"));
    if (!msg.isNull() && !msg.isUndefined())
        message = textForm(msg);
    const QJsonValue errors = obj.value(QStringLiteral("errors"));
    if (errors.isObject()) {
        const QJsonObject errObj = errors.toObject();
        QStringList order = KeyOrderScanner(*text).keysOfMember(QStringLiteral("errors"));
        for (const QString &key : errObj.keys())
            if (!order.contains(key))
                order << key;
        bool found = false;
        for (const QString &key : std::as_const(order)) {
            const QJsonValue v = errObj.value(key);
            const QJsonArray items = v.isArray() ? v.toArray() : QJsonArray{v};
            for (const QJsonValue &item : items) {
                if (item.isNull() || item.isUndefined())
                    continue;
                const QString t = textForm(item);
                if (!t.isEmpty()) {
                    message = t;
                    found = true;
                    break;
                }
            }
            if (found)
                break;
        }
    }
    std::optional<QString> code;
    const QJsonValue c = obj.value(QStringLiteral("code"));
    if (!c.isNull() && !c.isUndefined())
        code = textForm(c);
    throw ApiException(message, status, code);
}

QString ApiClient::failureKey(const AttemptSpec &spec)
{
    return QString::fromLatin1(spec.verb) + QLatin1Char(' ') + spec.url.path();
}

// A poller's request failing on every tick logs once, then once a minute.
void ApiClient::logFailure(const AttemptSpec &spec, const QString &what)
{
    const QString key = failureKey(spec);
    if (const std::optional<QString> line = m_failureLog.failed(key, what + QLatin1String(": ") + key))
        qCDebug(lcNet).noquote() << *line;
}

QString ApiClient::networkFailureText(QNetworkReply::NetworkError kind)
{
    switch (kind) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
        return QStringLiteral("Could not reach the service. Check your network and try again.");
    case QNetworkReply::TimeoutError:
    case QNetworkReply::ProxyTimeoutError:
        return QStringLiteral("The connection timed out. Check your network and try again.");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("A secure connection to the service could not be made.");
    default:
        // Closed, reset, dropped or failing in some other way mid-request.
        return QStringLiteral("Connection lost. Check your network and try again.");
    }
}

bool ApiClient::isTransient(const std::exception &e)
{
    return dynamic_cast<const TimeoutError *>(&e) || dynamic_cast<const NetworkError *>(&e);
}

bool ApiClient::mayRetry(const std::exception &e, bool isPost)
{
    if (!isPost)
        return isTransient(e);
    // A POST that may have reached the service is never sent twice: it could
    // store a second message, group, upload, purchase or account deletion.
    if (auto timeout = dynamic_cast<const TimeoutError *>(&e))
        return !timeout->requestSent();
    if (auto net = dynamic_cast<const NetworkError *>(&e))
        return !net->requestSent();
    return false;
}

bool ApiClient::mayRetryUpload(const std::exception &e)
{
    // A multipart body the service did not get whole cannot have been stored;
    // once all of it left, the reply may be what was lost.
    if (auto timeout = dynamic_cast<const TimeoutError *>(&e))
        return !timeout->wholeRequestSent();
    if (auto net = dynamic_cast<const NetworkError *>(&e))
        return !net->wholeRequestSent();
    return false;
}

void ApiClient::checkBaseUrl()
{
    // Asked before every request (a poll every 80 ms): the address last
    // found safe is not parsed again.
    thread_local QString lastSafe;
    const QString base = ApiConfig::baseUrl();
    if (!lastSafe.isEmpty() && base == lastSafe)
        return;
    if (!ApiConfig::isSafeBaseUrl(base))
        throw AppError(QStringLiteral("The service address must use https (plain http only to this computer): ")
                       + base);
    lastSafe = base;
}

ApiClient::AttemptSpec ApiClient::makeSpec(QByteArray verb, const QUrl &url, bool auth, bool jsonContentType,
                                           bool hasBody) const
{
    AttemptSpec spec;
    spec.verb = std::move(verb);
    spec.url = url;
    if (jsonContentType)
        spec.contentType = hasBody ? "application/json; charset=utf-8" : "application/json";
    spec.withToken = auth && !m_token.isEmpty();
    return spec;
}

QCoro::Task<bool> ApiClient::admitToken()
{
    auto alive = m_alive;
    for (;;) {
        if (tokenVouched())
            co_return false;
        if (tokenRefused())
            throw ApiException(QStringLiteral("Unauthenticated."), 401);
        if (!m_tokenCheckRunning) {
            m_tokenCheckRunning = true;
            co_return true;
        }
        co_await qCoro(this, &ApiClient::tokenCheckEnded);
        if (!*alive)
            throw CancelledError();
    }
}

QCoro::Task<void> ApiClient::tokenChecked()
{
    auto alive = m_alive;
    while (*alive && m_tokenCheckRunning && !tokenVouched() && !tokenRefused())
        co_await qCoro(this, &ApiClient::tokenCheckEnded);
}

void ApiClient::noteTokenAnswer(const QString &token, int status)
{
    if (token.isEmpty() || status == 0)
        return;
    if (status == 401) {
        const bool fresh = m_refusedToken != token;
        m_refusedToken = token;
        if (m_trustedToken == token)
            m_trustedToken.clear();
        if (fresh && token == m_token)
            Q_EMIT tokenRefusedByService();
    } else if (status != 403 && token != m_refusedToken) {
        // Any other answer to a request that carried it: the token is taken.
        // (403 is about the thing asked for, and says nothing either way.)
        m_trustedToken = token;
    }
}

void ApiClient::endTokenCheck()
{
    m_tokenCheckRunning = false;
    // Next turn: the caller of the check acts on its answer first (a refused
    // session is ended before anyone else looks at the token).
    QMetaObject::invokeMethod(
        this, [this] { Q_EMIT tokenCheckEnded(); }, Qt::QueuedConnection);
}

QCoro::Task<ApiClient::RawReply> ApiClient::attempt(AttemptSpec spec)
{
    auto alive = m_alive;
    // An owner gone before the request left (or none at all): nothing is sent.
    if (spec.ownerGone())
        throw CancelledError();
    // The token goes on when the attempt starts, not when the request was
    // built: a request that waited sends the token held now, or none.
    QString sentToken;
    bool checksToken = false;
    if (spec.withToken) {
        checksToken = co_await admitToken();
        if (!*alive || spec.ownerGone())
            throw CancelledError();
        sentToken = m_token;
    }
    auto checkDone = qScopeGuard([this, alive, checksToken] {
        if (checksToken && *alive)
            endTokenCheck();
    });

    HttpTransport::Request req;
    req.verb = spec.verb;
    req.url = spec.url;
    req.headers.reserve(3);
    // No "Connection: close": polling reuses a kept-alive connection instead
    // of opening one per request.
    req.headers.append(QByteArrayLiteral("Accept: application/json"));
    if (!spec.contentType.isEmpty())
        req.headers.append("Content-Type: " + spec.contentType);
    if (!sentToken.isEmpty())
        req.headers.append("Authorization: Bearer " + sentToken.toUtf8());
    if (!spec.ifNoneMatch.isEmpty())
        req.headers.append("If-None-Match: " + spec.ifNoneMatch);
    // The token never follows a redirect to another origin.
    req.keepOrigin = !sentToken.isEmpty();
    req.body = spec.body;
    req.device = spec.device;
    req.deviceSize = spec.deviceSize;
    req.limitMs = spec.limitMs;
    req.tailMs = spec.tailLimitMs;
    req.replyStallMs = m_limits.replyStallMs;
    req.stallMs = spec.stallMs;
    req.fresh = spec.fresh;
    req.owner = spec.owner;
    req.group = this;

    // A peeked reply is taken in as it arrives, under the same cap as one
    // read whole.
    struct Arriving {
        QByteArray body;
        bool tooBig = false;
        bool peeking = false;
        bool spare = false;
    };
    std::shared_ptr<Arriving> arriving;
    const auto takeIn = [peek = spec.peek](std::shared_ptr<Arriving> a) {
        return [a, peek](const HttpTransport::Head &head, const char *data, qsizetype n) {
            if (a->spare && a->body.isEmpty() && a->body.capacity() == 0)
                a->body = HttpTransport::instance().takeSpare();
            if (a->body.isEmpty() && head.length && *head.length > 0 && *head.length <= HttpTransport::kMaxBodyBytes)
                a->body.reserve(qsizetype(*head.length));
            if (a->body.size() + qint64(n) > HttpTransport::kMaxBodyBytes) {
                a->tooBig = true;
                return false;
            }
            a->body.append(data, n);
            if (a->peeking)
                a->peeking = head.status >= 200 && head.status < 300 && isUtf8Json(head.contentType) && peek(a->body);
            return true;
        };
    };

    HttpTransport &transport = HttpTransport::instance();
    HttpTransport::Result r;
    const bool takenInHere = spec.peek || !spec.room.isNull() || spec.spare;
    for (int send = 0;; ++send) {
        if (takenInHere) {
            arriving = std::make_shared<Arriving>();
            arriving->peeking = bool(spec.peek);
            arriving->spare = spec.spare && spec.room.isNull();
            arriving->body = std::exchange(spec.room, QByteArray());
            arriving->body.resize(0);
            req.onData = takeIn(arriving);
        }
        HttpTransport::Pending pending = transport.start(req);
        co_await pending;
        if (!*alive)
            throw CancelledError();
        r = pending.take();
        if (arriving) {
            if (arriving->tooBig && r.error == QNetworkReply::NoError && !r.timedOut && !r.cancelled)
                r.error = QNetworkReply::UnknownContentError;
            r.body = std::move(arriving->body);
        }
        m_connectionsOpened += r.connects;
        // A GET whose connection closed before any byte of its reply came
        // back is sent once more, on a new connection (a GET is safe to resend).
        if (send == 0 && r.closedEarly && spec.verb == "GET" && !spec.ownerGone()) {
            req.fresh = true;
            continue;
        }
        break;
    }
    if (r.cancelled || spec.ownerGone()) {
        qCDebug(lcNet) << "request cancelled:" << spec.verb << spec.url.path();
        throw CancelledError();
    }
    if (!r.timedOut)
        noteTokenAnswer(sentToken, r.status);
    const bool reached = r.sent || r.status != 0;
    const bool wholeSent = r.wholeSent || r.status != 0;
    if (r.timedOut) {
        logFailure(spec, QStringLiteral("request timed out"));
        throw TimeoutError(QStringLiteral("Request timed out"), reached, wholeSent);
    }
    // With a status and a whole reply it is the service's answer; without
    // one, or cut off mid-reply, it is not.
    if (r.status == 0 || r.error != QNetworkReply::NoError) {
        logFailure(spec, QStringLiteral("request failed: %1 %2").arg(int(r.error)).arg(r.curlCode));
        throw NetworkError(networkFailureText(r.error), r.error, reached, wholeSent);
    }
    if (const std::optional<QString> line = m_failureLog.succeeded(failureKey(spec)))
        qCDebug(lcNet).noquote() << *line;
    RawReply raw;
    raw.status = r.status;
    raw.contentType = std::move(r.contentType);
    raw.etag = std::move(r.etag);
    raw.body = std::move(r.body);
    co_return raw;
}

QCoro::Task<QJsonObject> ApiClient::withRetry(AttemptSpec spec, bool isPost)
{
    const RawReply raw = co_await withRetryRaw(spec, isPost);
    co_return decodeReply(raw.status, raw.contentType, raw.body);
}

QCoro::Task<ApiClient::RawReply> ApiClient::withRetryRaw(AttemptSpec spec, bool isPost)
{
    auto alive = m_alive;
    for (int attemptNo = 1;; ++attemptNo) {
        RawReply raw;
        bool failed = false;
        try {
            // The body's room serves the first attempt only.
            AttemptSpec once = spec;
            spec.room = QByteArray();
            raw = co_await attempt(std::move(once));
        } catch (const std::exception &e) {
            if (!*alive || attemptNo >= 3 || spec.ownerGone() || !mayRetry(e, isPost))
                throw;
            failed = true;
        }
        if (!failed)
            co_return raw;
        // The next attempt goes on a new connection.
        ++m_recycles;
        spec.fresh = true;
        QTimer pause;
        pause.setSingleShot(true);
        pause.start(attemptNo == 1 ? m_limits.firstPause : m_limits.secondPause);
        co_await pause;
        if (!*alive || spec.ownerGone())
            throw CancelledError();
    }
}

bool ApiClient::isCancelled(const std::exception &e)
{
    return dynamic_cast<const CancelledError *>(&e);
}

QCoro::Task<QJsonObject> ApiClient::get(RequestOwner owner, QString path, std::optional<Query> query, bool auth)
{
    checkBaseUrl();
    AttemptSpec spec = makeSpec("GET", buildUrl(path, query), auth, true, false);
    spec.limitMs = m_limits.getMs;
    spec.owner = owner.anchor();
    QJsonObject result = co_await withRetry(spec, false);
    co_return result;
}

namespace {
// Past a frame's worth of work a polled reply (a list of thousands of chats)
// is hashed and read on a worker thread.
constexpr qsizetype kParseAwayBytes = 256 * 1024;

// A reply's entity tag as it may be sent back: short, visible ASCII only
// (it goes into a request header); anything else is not used.
QByteArray usableTag(const QByteArray &tag)
{
    constexpr qsizetype kMaxTagBytes = 200;
    if (tag.isEmpty() || tag.size() > kMaxTagBytes)
        return {};
    for (const char c : tag) {
        if (c < 0x20 || c > 0x7e)
            return {};
    }
    return tag;
}

// A client gone meanwhile reports the cancel, whatever the work met.
template <typename T>
QCoro::Task<T> onWorkerWhileAlive(std::shared_ptr<bool> alive, std::function<T()> work)
{
    T out;
    try {
        out = co_await onWorker(work);
    } catch (...) {
        if (!*alive)
            throw CancelledError();
        throw;
    }
    if (!*alive)
        throw CancelledError();
    co_return out;
}
} // namespace

QCoro::Task<std::optional<ApiClient::Body>> ApiClient::getBodyIfChanged(RequestOwner owner, QString path,
                                                                        std::optional<Query> query, BodyPeek peek,
                                                                        QByteArray room, bool longReply)
{
    checkBaseUrl();
    const QUrl url = buildUrl(path, query);
    const QString address = url.toString();
    AttemptSpec spec = makeSpec("GET", url, true, true, false);
    spec.limitMs = m_limits.getMs;
    spec.owner = owner.anchor();
    spec.peek = std::move(peek);
    // A service that tags its replies says "not modified" instead of
    // sending the same megabytes again.
    spec.ifNoneMatch = m_lastReplies.value(address).etag;
    auto alive = m_alive;
    // The room goes along alone: a second holder would make it copied.
    AttemptSpec sent = spec;
    sent.room = std::move(room);
    sent.spare = longReply;
    RawReply raw = co_await withRetryRaw(std::move(sent), false);
    if (!*alive)
        throw CancelledError();
    if (raw.status == 304 && !spec.ifNoneMatch.isEmpty())
        co_return std::nullopt;
    Body out;
    out.status = raw.status;
    out.contentType = std::move(raw.contentType);
    out.body = std::move(raw.body);
    out.address = address;
    out.etag = usableTag(raw.etag);
    const bool good = out.status >= 200 && out.status < 300;
    const std::optional<QByteArray> last =
        good ? std::optional<QByteArray>(m_lastReplies.value(address).digest) : std::nullopt;
    m_lastReplies.remove(address);
    if (longReply)
        co_return out;
    // A reply is known again by its digest: the bytes themselves would be
    // held a second time (megabytes for a list of thousands of chats).
    if (out.body.size() >= kParseAwayBytes) {
        const QByteArray shared = out.body;
        std::function<QByteArray()> digestOf = [shared] { return replyDigest(shared); };
        out.digest = co_await onWorkerWhileAlive(alive, digestOf);
    } else {
        out.digest = replyDigest(out.body);
    }
    if (last && *last == out.digest) {
        keepReply(out);
        co_return std::nullopt;
    }
    co_return out;
}

void ApiClient::keepReply(const Body &read)
{
    if (read.status >= 200 && read.status < 300)
        m_lastReplies.insert(read.address, Kept{read.digest, read.etag});
}

QCoro::Task<std::optional<QJsonObject>> ApiClient::getIfChanged(RequestOwner owner, QString path,
                                                                std::optional<Query> query)
{
    auto alive = m_alive;
    const BodyPeek noPeek;
    std::optional<Body> changed = co_await getBodyIfChanged(owner, path, query, noPeek);
    if (!changed)
        co_return std::nullopt;
    QJsonObject json;
    if (changed->body.size() >= kParseAwayBytes) {
        const int status = changed->status;
        const QByteArray contentType = changed->contentType;
        const QByteArray body = changed->body;
        std::function<QJsonObject()> decode = [status, contentType, body] {
            return decodeReply(status, contentType, body);
        };
        json = co_await onWorkerWhileAlive(alive, decode);
    } else {
        json = decodeReply(changed->status, changed->contentType, changed->body);
    }
    keepReply(*changed);
    co_return json;
}

QCoro::Task<QJsonObject> ApiClient::getPolled(RequestOwner owner, QString path, std::optional<Query> query, int stallMs)
{
    checkBaseUrl();
    const QUrl url = buildUrl(path, query);
    AttemptSpec spec = makeSpec("GET", url, true, true, false);
    spec.limitMs = m_limits.getMs;
    spec.stallMs = stallMs;
    spec.owner = owner.anchor();
    auto alive = m_alive;
    const RawReply raw = co_await withRetryRaw(spec, false);
    if (!*alive)
        throw CancelledError();
    const QString address = url.toString();
    if (raw.status >= 200 && raw.status < 300) {
        const auto last = m_polled.constFind(path);
        if (last != m_polled.cend() && last->address == address && last->body == raw.body) {
            const QJsonObject same = last->json;
            co_return same;
        }
    }
    m_polled.remove(path);
    const QJsonObject json = decodeReply(raw.status, raw.contentType, raw.body);
    m_polled.insert(path, Polled{address, raw.body, json});
    co_return json;
}

ApiClient::AttemptSpec ApiClient::sendSpec(QByteArray verb, const QString &path, bool auth,
                                           const std::optional<QJsonValue> &body, RequestOwner owner) const
{
    checkBaseUrl();
    std::optional<QByteArray> bytes;
    if (body)
        bytes = encodeBody(*body);
    AttemptSpec spec = makeSpec(std::move(verb), buildUrl(path), auth, true, bytes.has_value());
    spec.body = std::move(bytes);
    // Without a limit a hung service would leave a control waiting for good.
    spec.limitMs = m_limits.postMs;
    spec.owner = owner.anchor();
    return spec;
}

QCoro::Task<QJsonObject> ApiClient::post(RequestOwner owner, QString path, std::optional<QJsonValue> body, bool auth,
                                         int stallMs)
{
    AttemptSpec spec = sendSpec("POST", path, auth, body, owner);
    spec.stallMs = stallMs;
    QJsonObject result = co_await withRetry(spec, true);
    co_return result;
}

QCoro::Task<QJsonObject> ApiClient::patch(RequestOwner owner, QString path, QJsonValue body)
{
    const AttemptSpec spec = sendSpec("PATCH", path, true, body, owner);
    const RawReply raw = co_await attempt(spec);
    co_return decodeReply(raw.status, raw.contentType, raw.body);
}

QCoro::Task<QJsonObject> ApiClient::del(RequestOwner owner, QString path, std::optional<QJsonValue> body)
{
    const AttemptSpec spec = sendSpec("DELETE", path, true, body, owner);
    const RawReply raw = co_await attempt(spec);
    co_return decodeReply(raw.status, raw.contentType, raw.body);
}

QCoro::Task<QJsonObject> ApiClient::postMultipart(RequestOwner owner, QString path, std::optional<QByteArray> bytes,
                                                  std::optional<QString> mimeType, QString fieldName,
                                                  std::optional<QString> filePath, QString fileName,
                                                  QMap<QString, QString> fields, Progress onSendProgress)
{
    // Held across the file read: a request whose owner went meanwhile is not sent.
    const QPointer<const QObject> heldOwner(owner.anchor());
    const bool noPath = !filePath || filePath->isEmpty();
    const bool noBytes = !bytes || bytes->isEmpty();
    if (noPath && noBytes)
        throw AppError(QStringLiteral("postMultipart requires filePath or bytes"));
    checkBaseUrl();
    const QUrl url = buildUrl(path);

    QString type = mimeType && !mimeType->trimmed().isEmpty() ? *mimeType : mimeTypeForFileName(fileName);
    if (!isValidMediaType(type))
        type = QStringLiteral("application/octet-stream");

    QByteArray fileBytes = noBytes ? QByteArray() : *bytes;
    if (fileBytes.isEmpty() && !noPath) {
        auto alive = m_alive;
        const QString localPath = localPathFromReference(*filePath);
        fileBytes = co_await ioFileReadBytes(localPath);
        if (!*alive)
            throw CancelledError();
    }
    if (fileBytes.isEmpty())
        throw AppError(QStringLiteral("Could not read upload bytes"));

    auto *body = new MultipartBody(fields, fieldName, fileName, type, std::move(fileBytes), onSendProgress, this);
    body->open(QIODevice::ReadOnly);
    AttemptSpec spec = makeSpec("POST", url, true, false, true);
    spec.contentType = body->contentType();
    spec.device = body;
    spec.deviceSize = body->size();
    spec.limitMs = m_limits.uploadSendMs;
    spec.tailLimitMs = m_limits.uploadReadMs;
    spec.owner = heldOwner;

    if (onSendProgress)
        onSendProgress(0.01);
    RawReply raw;
    try {
        raw = co_await attempt(spec);
    } catch (...) {
        body->deleteLater();
        throw;
    }
    body->deleteLater();
    if (onSendProgress)
        onSendProgress(1.0);
    co_return decodeReply(raw.status, raw.contentType, raw.body);
}

// --- the stored token ------------------------------------------------------

namespace {

// The copies the background poller reads: the token (or its removal) and the
// service address. Store failures are ignored.
QCoro::Task<void> writeBackgroundCopies(QString token)
{
    SecureStore &store = SecureStore::instance();
    const QString key = SecureKeys::bgToken;
    if (!token.isEmpty())
        co_await store.write(key, token);
    else
        co_await store.remove(key);
    Preferences::instance().setString(PrefKeys::bgApiBase, ApiConfig::baseUrl());
}

} // namespace

QCoro::Task<void> ApiClient::setToken(std::optional<QString> token)
{
    const QString value = token.value_or(QString());
    m_token = value;
    m_lastReplies.clear();
    m_polled.clear();
    // Only a token the service has just issued is stored this way.
    if (!value.isEmpty()) {
        m_trustedToken = value;
        if (m_refusedToken == value)
            m_refusedToken.clear();
    }
    const quint64 generation = ++m_tokenGeneration;
    QPointer<ApiClient> self(this);
    SecureStore &store = SecureStore::instance();
    if (!value.isEmpty()) {
        const QString key = SecureKeys::token;
        co_await store.write(key, value);
    } else {
        // Every copy is removed even when one removal fails: any copy left
        // behind could restore a session the user ended.
        const QString primaryKey = SecureKeys::token;
        const QString legacyKey = SecureKeys::legacyToken;
        co_await store.remove(primaryKey);
        co_await store.remove(legacyKey);
    }
    // A newer token change writes the copies itself.
    if (!self || m_tokenGeneration != generation)
        co_return;
    co_await writeBackgroundCopies(value);
}

QCoro::Task<void> ApiClient::loadToken()
{
    QPointer<ApiClient> self(this);
    const quint64 generation = m_tokenGeneration;
    SecureStore &store = SecureStore::instance();

    // The current key decides; the background copy is only ever written
    // from it, so a stale copy cannot bring back a session that ended.
    const QString primaryKey = SecureKeys::token;
    const SecureStore::ReadResult primary = co_await store.read(primaryKey);
    if (!self || m_tokenGeneration != generation)
        co_return;
    bool anyAnswered = primary.status != SecureStore::ReadStatus::Failed;
    std::optional<QString> found;
    if (primary.found() && !primary.value.isEmpty()) {
        found = primary.value;
    } else {
        const QString legacyKey = SecureKeys::legacyToken;
        const SecureStore::ReadResult legacy = co_await store.read(legacyKey);
        if (!self || m_tokenGeneration != generation)
            co_return;
        anyAnswered = anyAnswered || legacy.status != SecureStore::ReadStatus::Failed;
        if (legacy.found() && !legacy.value.isEmpty())
            found = legacy.value;
    }
    // A store that could not be read at all leaves the token as it was.
    if (found)
        m_token = *found;
    else if (anyAnswered)
        m_token.clear();
    ++m_tokenGeneration;
    const QString held = m_token;
    co_await writeBackgroundCopies(held);
}

void ApiClient::mirrorBgUserId(std::optional<qint64> userId)
{
    Preferences &prefs = Preferences::instance();
    if (userId && *userId > 0)
        prefs.setInt(PrefKeys::bgUserId, *userId);
    else
        prefs.remove(PrefKeys::bgUserId);
}
