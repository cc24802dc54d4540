/*
 * Builds the error types and turns a caught exception into the text to show. The base types also
 * keep their text as UTF-8 bytes, because what() returns a pointer into them that must stay valid
 * as long as the exception does.
 */
#include "platform/errors.h"

ApiException::ApiException(QString message, int statusCode, std::optional<QString> code)
    : m_message(std::move(message))
    , m_statusCode(statusCode)
    , m_code(std::move(code))
    , m_utf8(m_message.toUtf8())
{
}

bool ApiException::isChatLocked() const
{
    // Either sign is enough: status 423 without a code, or the code with any other status.
    return m_statusCode == 423 || (m_code && *m_code == QLatin1String("chat_locked"));
}

AppError::AppError(QString text) : m_text(std::move(text)), m_utf8(m_text.toUtf8()) {}

NetworkError::NetworkError(QString text, QNetworkReply::NetworkError kind, bool requestSent,
                           std::optional<bool> wholeRequestSent)
    : AppError(std::move(text))
    , m_kind(kind)
    , m_requestSent(requestSent)
    , m_wholeRequestSent(wholeRequestSent.value_or(requestSent))
{
}

CancelledError::CancelledError() : AppError(QStringLiteral("Request cancelled")) {}

TimeoutError::TimeoutError(QString text, bool requestSent, std::optional<bool> wholeRequestSent)
    : AppError(std::move(text))
    , m_requestSent(requestSent)
    , m_wholeRequestSent(wholeRequestSent.value_or(requestSent))
{
}

QString errorText(const std::exception &e)
{
    if (auto api = dynamic_cast<const ApiException *>(&e))
        return api->message();
    if (auto app = dynamic_cast<const AppError *>(&e))
        return app->text();
    return QString::fromUtf8(e.what());
}

QString errorText(std::exception_ptr e)
{
    // Rethrowing a null pointer is not allowed, so it gives an empty text first.
    if (!e)
        return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        return errorText(ex);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}
