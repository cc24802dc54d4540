#pragma once

#include "providers/premium_wallet_provider.h"

#include <QStringList>

class AuthProvider;
class Navigator;

// The card checkout and crypto payment pages of the wallet, pushed on the
// root navigator; the card page's browser looks for its engine in
// `browserPlugins` (empty: beside the executable).
WalletCheckoutPages billingPages(Navigator *navigator, AuthProvider *auth, QStringList browserPlugins = {});
