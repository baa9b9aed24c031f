// The account's credential-store entry in the Secret Service keyring (gnome-keyring, KWallet) through libsecret:
// one item with the attributes service and account. Without a reachable Secret Service every call fails and the
// account keeps no session; there is no other place a token goes. Made by app and tessel-cmd.
#pragma once

#include <memory>
#include <string>

#include "account/account_facilities.h"

namespace tessel {

std::shared_ptr<account::CredentialStore> make_secret_service_store(std::string service, std::string account);

}  // namespace tessel
