#pragma once

#include "providers/premium_wallet_provider.h"

class AuthProvider;
class Navigator;

// The card checkout and crypto payment pages of the wallet, pushed on the
// root navigator.
WalletCheckoutPages billingPages(Navigator *navigator, AuthProvider *auth);
