// The URL opener of runs without the desktop shell: the desktop's default handler for the address's scheme, through
// GIO. The address goes over as one argument; no shell ever sees it. Made by app and tessel-cmd for the account.
#pragma once

#include <memory>

#include "account/account_facilities.h"

namespace tessel {

std::shared_ptr<account::UrlOpener> make_gio_url_opener();

}  // namespace tessel
