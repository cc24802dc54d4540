#pragma once

#include <QString>

// Every preference and secure-store key the client uses, in one place.
namespace PrefKeys {
// Service address override; YURNTESK_API_BASE in the environment wins over it.
inline constexpr QLatin1String apiBase{"yurntesk_api_base"};
}
