#pragma once

class AuthProvider;
class Navigator;

// Lets the wallet open the card checkout and crypto payment pages on the
// root navigator; none to unset.
void installBillingPages(Navigator *navigator, AuthProvider *auth);
