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

    // The host of the service's public web pages (profile links, terms and
    // privacy): the "yurntesk_web_host" preference when it holds a plain
    // host name, else the host of origin().
    static QString webHost();
    // Where those pages are: "https://" and the preference's host when it
    // is set, else origin() itself.
    static QString webOrigin();

    // Whether requests may go to this base URL: https anywhere, plain http
    // only to a loopback host (the devserver).
    static bool isSafeBaseUrl(const QString &baseUrl);
    static bool isLoopbackHost(const QString &host);

    // Whether the URL is on the media origin: the scheme, host and port of
    // origin(). A peer can put any URL in a message; media (attachments,
    // avatars, voice notes, videos) is fetched only from here and from the
    // static map host (MediaSource::mayFetch).
    static bool isMediaOriginUrl(const QUrl &url);
    // Same scheme, host (in any case) and effective port as `origin`, and
    // no user info.
    static bool isSameOrigin(const QUrl &url, const QString &origin);
    // Whether a picture that a web page names (a link preview's image) may
    // be fetched: https only, and never an address literal in a loopback
    // (unless the service itself is on loopback), private, link-local,
    // unique-local, multicast or unspecified range.
    static bool isPublicPictureUrl(const QUrl &url);

    // Tests and the demo point the client at a devserver with this; an empty
    // text drops the override.
    static void setBaseUrlOverride(const QString &url);
};
