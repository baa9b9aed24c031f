// The GIO URL opener. See gio_url_opener.h.
#include "platform/glib/gio_url_opener.h"

#include <gio/gio.h>

namespace tessel {

namespace {

// Hands the address to the desktop's default handler through GIO and turns the outcome into an
// empty success or an error text; success means the launch was accepted, not that a page loaded.
class GioUrlOpener : public account::UrlOpener {
public:
    Expected<void, std::string> open(const std::string& url) override {
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) return {};
        // The message belongs to the GError, so it is copied before the free.
        std::string text = error != nullptr ? error->message : "the browser could not be opened";
        if (error != nullptr) g_error_free(error);
        return Unexpected(std::move(text));
    }
};

}  // namespace

std::shared_ptr<account::UrlOpener> make_gio_url_opener() { return std::make_shared<GioUrlOpener>(); }

}  // namespace tessel
