// A name server that takes every query and answers none, for the lookups of
// code run in a network of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace kovra::test {

// Runs `body` in a child process with a network and mounts of its own, where
// /etc/resolv.conf names a server on 127.0.0.1 that takes every query and
// answers none (and the resolver would wait minutes for it); `body` gets
// that server's socket and returns its failure text, empty when it passed.
// The child gets 60 s. Nullopt: this machine has no such namespaces.
std::optional<std::string> with_silent_name_server(const std::function<std::string(int dns)>& body);

}  // namespace kovra::test
