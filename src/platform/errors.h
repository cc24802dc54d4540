#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QString>

#include <exception>
#include <optional>

// A request the service refused (status outside 200..299), or a reply that
// lacked the object a service needed.
class ApiException : public std::exception {
public:
    ApiException(QString message, int statusCode = 0, std::optional<QString> code = std::nullopt);

    const QString &message() const { return m_message; }
    int statusCode() const { return m_statusCode; }
    const std::optional<QString> &code() const { return m_code; }
    bool isChatLocked() const;

    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    int m_statusCode;
    std::optional<QString> m_code;
    QByteArray m_utf8;
};

// The client's own failures, with short fixed texts ("Upload failed", ...).
class AppError : public std::exception {
public:
    explicit AppError(QString text);

    const QString &text() const { return m_text; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_text;
    QByteArray m_utf8;
};

// Thrown for a malformed reply shape where a service expected another.
class TypeError : public AppError {
public:
    using AppError::AppError;
};

// A socket-level failure of the HTTP layer. `requestSent` tells whether the
// request reached the service, which decides whether a POST may be repeated;
// `wholeRequestSent` whether all of its body left (unset: as requestSent).
class NetworkError : public AppError {
public:
    NetworkError(QString text, QNetworkReply::NetworkError kind, bool requestSent,
                 std::optional<bool> wholeRequestSent = std::nullopt);

    QNetworkReply::NetworkError kind() const { return m_kind; }
    bool requestSent() const { return m_requestSent; }
    bool wholeRequestSent() const { return m_wholeRequestSent; }

private:
    QNetworkReply::NetworkError m_kind;
    bool m_requestSent;
    bool m_wholeRequestSent;
};

// A request whose owner went away, or whose client did, before it ended.
class CancelledError : public AppError {
public:
    CancelledError();
};

// An attempt that ran past its time limit.
class TimeoutError : public AppError {
public:
    TimeoutError(QString text, bool requestSent, std::optional<bool> wholeRequestSent = std::nullopt);

    bool requestSent() const { return m_requestSent; }
    bool wholeRequestSent() const { return m_wholeRequestSent; }

private:
    bool m_requestSent;
    bool m_wholeRequestSent;
};

// The text a screen shows for a failure: the refusal's message, else the
// error's own text.
QString errorText(const std::exception &e);
QString errorText(std::exception_ptr e);
