// Proxy addresses as typed by the user, brought into the one form the HTTP
// client takes.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kovra::net::proxy {

// Trims the text and its trailing "/", adds "http://" when no scheme is given
// and maps the scheme to http, socks4, socks4a or socks5. The empty text
// means no proxy. Fails with the message shown to the user.
Result<std::string> parse_proxy_url(std::string_view text);

}  // namespace kovra::net::proxy

namespace kovra::net::proxy {

// Whether `host` (lower-case) is named by a bypass list as NO_PROXY holds it:
// entries split at newlines, "," and ";"; "*", "<local>", exact hosts and
// domain suffixes ("example.com", ".example.com", "*.example.com").
bool bypass_matches(std::string_view host, std::string_view list);

}  // namespace kovra::net::proxy
