#pragma once

#include <QString>

// Every preference and secure-store key the client uses, in one place.
namespace PrefKeys {
// Service address override; YURNTESK_API_BASE in the environment wins over it.
inline constexpr QLatin1String apiBase{"yurntesk_api_base"};

// Signed-in state: the cached user and the copies the background poller reads.
inline constexpr QLatin1String bgApiBase{"yurntesk_bg_api_base"};
inline constexpr QLatin1String bgUserId{"yurntesk_bg_user_id"};
inline constexpr QLatin1String cachedUserJson{"yurntesk_cached_user_json"};

// Background inbox: what the poller remembers between runs. What the UI shows
// (foreground, open conversation, call on screen) lives in AppPresence.
inline constexpr QLatin1String bgKnownConversations{"yt_bg_known_conversations_v1"};
inline constexpr QLatin1String bgCallAfterId{"yt_bg_call_after_id"};
inline constexpr QLatin1String nativeCallSeeded{"yt_native_call_seeded"};
inline constexpr QLatin1String bgNotificationId{"yt_bg_notification_id"};
// For a native foreground service of other platforms; nothing here reads it.
inline constexpr QLatin1String fgsRingNow{"yt_fgs_ring_now"};

// Shared with the call side: an offer the UI has not handled yet, and the
// call action a notification left behind (kept across a restart; AppPresence
// holds it while the client runs).
inline constexpr QLatin1String pendingIncomingOffer{"yurntesk_pending_incoming_offer"};
inline constexpr QLatin1String pendingCallAction{"yurntesk_pending_call_action"};
inline constexpr QLatin1String autoAnswer{"yurntesk_auto_answer"};

// Username of a profile link that arrived while signed out.
inline constexpr QLatin1String pendingDeepUsername{"pending_deep_username"};

// Host of the service's public web pages: profile links, the link parser
// and the terms and privacy pages (none: the host of the service origin).
inline constexpr QLatin1String webHost{"yurntesk_web_host"};
// Hosts of the web maps pages a location opens in, and of the static map
// pictures its bubble shows; no built-in value.
inline constexpr QLatin1String webMapsHost{"yurntesk_web_maps_host"};
inline constexpr QLatin1String webMapsAltHost{"yurntesk_web_maps_alt_host"};
inline constexpr QLatin1String staticMapHost{"yurntesk_static_map_host"};
// Host of the wallet's coin icons (served over https); no built-in value.
inline constexpr QLatin1String coinIconHost{"yurntesk_coin_icon_host"};

// Hosts of the built-in STUN list used when the service names no ICE
// servers: three hosts, see CallSignalingService::fallbackIceServers.
inline constexpr QLatin1String stunFallbackHosts{"yurntesk_stun_fallback_hosts"};

// Message translation: the target language code and the automatic switch.
inline constexpr QLatin1String translateTarget{"yt_translate_target_v1"};
inline constexpr QLatin1String translateAuto{"yt_translate_auto_v1"};
}

// Keys of the secure store.
namespace SecureKeys {
inline constexpr QLatin1String token{"yurntesk_token"};
// Where older versions kept the token: read as a fallback, removed at sign-out.
inline constexpr QLatin1String legacyToken{"dornavex_token"};
// The background poller's copy of the token.
inline constexpr QLatin1String bgToken{"yurntesk_bg_token"};
}
