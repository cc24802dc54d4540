#pragma once

#include "platform/errors.h"

#include <QString>

#include <exception>
#include <optional>

// What a screen shows of one load: "loading" while it runs, then its value or
// the failure's text. A new load clears the error and keeps the last value,
// so rows stay in place while they reload and after a failed reload.
template <typename T>
struct Loadable {
    bool loading = true;
    std::optional<QString> error;
    std::optional<T> value;

    void start()
    {
        loading = true;
        error.reset();
    }
    void succeed(T v)
    {
        value = std::move(v);
        loading = false;
    }
    void fail(std::exception_ptr e)
    {
        loading = false;
        error = errorText(e);
    }
};
