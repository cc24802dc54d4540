#pragma once

#include <QUrl>

// Where a checkout page may go and which of its addresses end a checkout.
namespace CheckoutAddress {

enum class Kind { other, success, cancel };

// A return address counts only on the service's own origin (scheme, host and
// port), with the path matched by whole segments under the origin's path:
// "/billing/success...", "/billing/crypto/..." with "paid" exactly 1 or true,
// and "/billing/cancel...". Another site reaching such a path, or the path
// inside a query, is no return address.
Kind classify(const QUrl &url, const QUrl &serviceOrigin);
// The same, on the configured service origin.
Kind classify(const QUrl &url);

// Pages load only https addresses with a host, or plain http to this
// computer: the rule of the service address.
bool mayLoad(const QUrl &url);

} // namespace CheckoutAddress
