#include "hooks/services.hpp"

#include <openssl/crypto.h>

namespace kovra::hooks {

bool tokens_equal(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kovra::hooks
