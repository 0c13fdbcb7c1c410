#include "core/uuid.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace kovra::core {

std::string random_uuid() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

std::string random_uuid_hex() {
  std::string id = random_uuid();
  std::erase(id, '-');
  return id;
}

}  // namespace kovra::core
