#pragma once

#include <QString>
#include <QUrl>

// Where the service's interface lives and how its media references become
// loadable URLs.
class ApiConfig {
public:
    static constexpr const char *kDefaultBaseUrl = "https://yurntesk.com/api";

    // YURNTESK_API_BASE from the environment, else the "yurntesk_api_base"
    // preference, else the built-in default.
    static QString baseUrl();
    // The base URL without one trailing "/" and then without a trailing "/api".
    static QString origin();
    static QString resolveMediaUrl(const QString &reference);

    // Whether requests may go to this base URL: https anywhere, plain http
    // only to a loopback host (the devserver).
    static bool isSafeBaseUrl(const QString &baseUrl);
    static bool isLoopbackHost(const QString &host);

    // Tests and the demo point the client at a devserver with this; an empty
    // text drops the override.
    static void setBaseUrlOverride(const QString &url);
};
