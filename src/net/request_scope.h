#pragma once

#include <QObject>

#include <cstddef>
#include <memory>

// The owner of a set of requests: each screen, state holder and long-lived
// service holds one. Its requests end when it goes or cancelAll() is called:
// the connection is closed and the task fails with a CancelledError.
class RequestScope {
public:
    RequestScope();
    ~RequestScope();
    RequestScope(const RequestScope &) = delete;
    RequestScope &operator=(const RequestScope &) = delete;

    // Ends the requests under way; later ones belong to the scope again.
    void cancelAll();
    // What the HTTP layer watches for the scope's end.
    const QObject *anchor() const { return m_anchor.get(); }

private:
    std::unique_ptr<QObject> m_anchor;
};

// Who owns one request, passed by value: always made from a scope, so no
// request can be sent without an owner that ends it (neither a null nor a
// bare object pointer converts). Trivially copyable, so it is safe as an
// argument of a co_awaited call.
class RequestOwner {
public:
    RequestOwner(const RequestScope &scope) : m_anchor(scope.anchor()) {}
    // A scope made for the call would end before its request.
    RequestOwner(const RequestScope &&) = delete;
    RequestOwner(std::nullptr_t) = delete;

    const QObject *anchor() const { return m_anchor; }

private:
    const QObject *m_anchor;
};
