#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>

// The channel "yurntesk/desktop" to the native desktop shell. The shell (the
// UI layer on this desktop) installs its handler; a call without a handler
// fails, and callers ignore that.
class DesktopHost {
public:
    using Handler = std::function<void(const QString &method, const QVariantMap &args)>;

    static constexpr const char *kChannel = "yurntesk/desktop";

    static DesktopHost &instance();

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // False when nobody answers the channel or the handler threw.
    bool invoke(const QString &method, const QVariantMap &args);

private:
    Handler m_handler;
};
