#pragma once

#include "utils/repeated_failure_log.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include "net/http_transport.h"
#include "net/request_scope.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QIODevice;

// The one client of the service's interface: JSON in and out, the bearer
// token, retries of transient failures for GET (and for POST only while the
// request never left this machine), and multipart uploads with progress.
class ApiClient : public QObject {
    Q_OBJECT
public:
    using Query = QMap<QString, QString>;
    using Progress = std::function<void(double)>;

    // Each limit runs from the attempt's start: GET and POST until the whole
    // reply is in; an upload until its reply starts, then the reply's own.
    // PATCH and DELETE take the POST limit.
    struct Limits {
        int getMs = 25000;
        int postMs = 30000;
        int uploadSendMs = 600000;
        int uploadReadMs = 600000;
        std::chrono::milliseconds firstPause{280};
        std::chrono::milliseconds secondPause{560};
        // A reply whose head came and that then sends nothing for this long
        // ends; the wait for the head is bounded by the limits above only.
        int replyStallMs = HttpTransport::kReplyStallMs;
    };

    explicit ApiClient(QObject *parent = nullptr);
    ~ApiClient() override;

    // ---- The verbs: each request has an owner, and ends when it goes ----
    // (the connection is closed and the task fails with a CancelledError).
    // A send the service may already have stored belongs to an owner that
    // lives as long as the sender (the outbox's scope).
    QCoro::Task<QJsonObject> get(RequestOwner owner, QString path, std::optional<Query> query = std::nullopt,
                                 bool auth = true);
    // A GET that is polled: its reply's bytes are compared with the last
    // reply to the same address first, and none comes back when they are
    // the same (nothing to read or redo).
    QCoro::Task<std::optional<QJsonObject>> getIfChanged(RequestOwner owner, QString path,
                                                         std::optional<Query> query = std::nullopt);
    // What a polled GET's reply body looks like so far, shown to a peek as
    // it arrives (on this thread; only a good reply in UTF-8 JSON). The peek
    // says false once it has seen enough.
    using BodyPeek = std::function<bool(const QByteArray &soFar)>;
    struct Body {
        int status = 0;
        QByteArray contentType;
        QByteArray body;
        QString address;
        QByteArray digest;
        QByteArray etag;
    };
    // getIfChanged's reply undecoded (decodeReply reads it), for a caller
    // that reads it on a worker thread; none when it is the last one's bytes,
    // or the service answers "not modified" to the tag it gave that one.
    // Once read without a failure, keepReply makes it the one to compare with.
    // The body is read into `room` when given (a buffer of an earlier reply,
    // its size dropped, its capacity kept): a long reply polled every second
    // then does not take and touch its megabytes afresh each time.
    // `longReply`: only the service's "not modified" gives none, and the
    // caller tells a same reply from its own reading (a long reply read
    // entry by entry would otherwise be hashed twice); without a room, the
    // body goes into the transport's spare buffer.
    QCoro::Task<std::optional<Body>> getBodyIfChanged(RequestOwner owner, QString path, std::optional<Query> query,
                                                      BodyPeek peek, QByteArray room = {}, bool longReply = false);
    void keepReply(const Body &read);
    // A GET polled for what it holds each time (signals after a cursor): the
    // same bytes as the path's last reply give the object parsed then. An
    // attempt that sees no byte for `stallMs` (0: no such limit) fails as
    // timed out and is tried again on a new connection.
    QCoro::Task<QJsonObject> getPolled(RequestOwner owner, QString path, std::optional<Query> query = std::nullopt,
                                       int stallMs = 0);
    // The next getIfChanged of the path reads its reply whatever it is.
    void forgetLastReply(const QString &path, const std::optional<Query> &query = std::nullopt)
    {
        m_lastReplies.remove(buildUrl(path, query).toString());
    }
    // `stallMs`: an attempt that sees no byte for this long fails as timed
    // out (0: only the POST limit).
    QCoro::Task<QJsonObject> post(RequestOwner owner, QString path, std::optional<QJsonValue> body = std::nullopt,
                                  bool auth = true, int stallMs = 0);
    QCoro::Task<QJsonObject> patch(RequestOwner owner, QString path, QJsonValue body);
    // DELETE; the body, when given, is sent as JSON.
    QCoro::Task<QJsonObject> del(RequestOwner owner, QString path, std::optional<QJsonValue> body = std::nullopt);
    QCoro::Task<QJsonObject> postMultipart(RequestOwner owner, QString path, std::optional<QByteArray> bytes,
                                           std::optional<QString> mimeType, QString fieldName,
                                           std::optional<QString> filePath, QString fileName,
                                           QMap<QString, QString> fields = {}, Progress onSendProgress = {});

    // The sign-in token held in memory; empty when signed out.
    const QString &token() const { return m_token; }
    // Tests hand the client a token the service issued.
    void setTokenInMemory(const QString &token)
    {
        m_token = token;
        m_trustedToken = token;
        m_lastReplies.clear();
        m_polled.clear();
        if (m_refusedToken == token)
            m_refusedToken.clear();
    }

    // --- whether the service still takes the token ---
    // A token read back from the store is checked before it is used widely:
    // the first request that carries it goes alone and the others wait for
    // its answer. A token the service refused (401) is never sent again;
    // requests that would carry it fail with that refusal at once.
    bool tokenRefused() const { return !m_token.isEmpty() && m_token == m_refusedToken; }
    // No token, or one the service issued or accepted.
    bool tokenVouched() const { return m_token.isEmpty() || m_token == m_trustedToken; }
    // Completes once no check of the held token is under way.
    QCoro::Task<void> tokenChecked();

    // --- the stored token (none of these ever fails) ---
    // Sets the token and stores it (or, for none or empty, removes it under
    // every key it may have been kept under), then refreshes the copies the
    // background poller reads.
    QCoro::Task<void> setToken(std::optional<QString> token);
    // Sets the token from the secure store at start: the current key, else
    // the older one. The background copy is never read back as the token.
    QCoro::Task<void> loadToken();
    // Stores the signed-in user's id for the background poller; none or an
    // id of 0 or less removes it.
    void mirrorBgUserId(std::optional<qint64> userId);

    void setLimits(const Limits &limits) { m_limits = limits; }
    // How often a failed attempt was tried again on a new connection.
    int recycleCount() const { return m_recycles; }
    // Connections this client's requests opened so far (kept alive between them).
    int getConnectionsOpened() const { return m_connectionsOpened; }

    static QUrl buildUrl(const QString &path, const std::optional<Query> &query = std::nullopt);
    static QString mimeTypeForFileName(const QString &fileName);
    // Reads a reply body into an object; throws ApiException for a status
    // outside 200..299 and AppError for a body that is not JSON.
    static QJsonObject decodeReply(int status, const QByteArray &contentType, const QByteArray &body);
    // A success declared as UTF-8 JSON: decodeReply reads its bytes as they are.
    static bool isUtf8JsonSuccess(int status, const QByteArray &contentType);
    // A failure below HTTP (a time-out or a network error), told by its type
    // alone: a refusal, a bad reply or a cancel is never transient.
    static bool isTransient(const std::exception &e);
    // The failure of a request whose owner went away.
    static bool isCancelled(const std::exception &e);
    // What a screen says when a request failed below HTTP, by the kind of
    // failure: in words, never Qt's own text.
    static QString networkFailureText(QNetworkReply::NetworkError kind);
    // Whether a failed attempt may be sent again: a GET after any transient
    // failure, a POST only when it never reached the service.
    static bool mayRetry(const std::exception &e, bool isPost);
    // An upload: after any failure below HTTP before its whole body left.
    static bool mayRetryUpload(const std::exception &e);
    // JSON text of any JSON value; throws AppError for a non-finite number.
    static QByteArray encodeBody(const QJsonValue &body);

Q_SIGNALS:
    // The request that checked a stored token has its answer (or failed).
    void tokenCheckEnded();
    // The service refused the held token (401): the session is over.
    void tokenRefusedByService();

private:
    struct RawReply {
        int status = 0;
        QByteArray contentType;
        QByteArray etag;
        QByteArray body;
    };
    struct AttemptSpec {
        QByteArray verb;
        QUrl url;
        bool withToken = false;
        QByteArray contentType;
        std::optional<QByteArray> body;
        QIODevice *device = nullptr;
        qint64 deviceSize = 0;
        int limitMs = 0;               // until the reply starts (0: none)
        int tailLimitMs = 0;           // from the reply's start to its end (0: the same limit for the whole)
        int stallMs = 0;               // no byte for this long from the start on (0: none)
        bool fresh = false;            // on a new connection (a retry)
        BodyPeek peek;                 // sees the body as it arrives
        QByteArray ifNoneMatch;        // the entity tag of the reply held
        QByteArray room;               // storage for the body (see getBodyIfChanged)
        bool spare = false;            // without a room: the transport's spare buffer
        QPointer<const QObject> owner; // the request is cancelled when it goes
        bool ownerGone() const { return !owner; }
    };
    static QString failureKey(const AttemptSpec &spec);
    void logFailure(const AttemptSpec &spec, const QString &what);
    RepeatedFailureLogs m_failureLog;

    AttemptSpec makeSpec(QByteArray verb, const QUrl &url, bool auth, bool jsonContentType, bool hasBody) const;
    // A POST, PATCH or DELETE with its JSON body, when it has one, under the POST limit.
    AttemptSpec sendSpec(QByteArray verb, const QString &path, bool auth, const std::optional<QJsonValue> &body,
                         RequestOwner owner) const;
    QCoro::Task<RawReply> attempt(AttemptSpec spec);
    // Waits while another request checks the held token; true when this one
    // is to be the check. Throws the refusal for a refused token.
    QCoro::Task<bool> admitToken();
    void noteTokenAnswer(const QString &token, int status);
    void endTokenCheck();
    QCoro::Task<QJsonObject> withRetry(AttemptSpec spec, bool isPost);
    QCoro::Task<RawReply> withRetryRaw(AttemptSpec spec, bool isPost);
    static void checkBaseUrl();

    QString m_token;
    QString m_trustedToken;
    QString m_refusedToken;
    bool m_tokenCheckRunning = false;
    // Bumped by every token change, so an older store sequence stops once a
    // newer one has begun.
    quint64 m_tokenGeneration = 0;
    Limits m_limits;
    int m_recycles = 0;
    int m_connectionsOpened = 0;
    struct Kept {
        QByteArray digest;
        QByteArray etag; // the service's tag for it, when it gave a usable one
    };
    QHash<QString, Kept> m_lastReplies; // address -> its last good reply
    struct Polled {
        QString address;
        QByteArray body;
        QJsonObject json;
    };
    QHash<QString, Polled> m_polled; // path -> its last good reply, for getPolled

    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
