/*
 * Defines the shared id counter and the process identifier, drawn once on first call.
 */
#include "protocol/ids.hpp"

#include "protocol/random.hpp"

namespace velk::protocol {

std::atomic<std::uint32_t> NEXT_ID{1};

const std::string& get_unique_id() {
  static const std::string id = random_uuid_v4();
  return id;
}

}  // namespace velk::protocol
