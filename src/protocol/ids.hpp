// Process-wide identifiers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace velk::protocol {

// One counter for room references, socket ids, pool ids and connection ids; the first draw
// is 1 and numbers are not reused within the process (it wraps only after 2^32 draws).
extern std::atomic<std::uint32_t> NEXT_ID;

// Draws the next number from NEXT_ID.
inline std::uint32_t next_id() noexcept { return NEXT_ID.fetch_add(1, std::memory_order_relaxed); }

// The process's random identifier text (random_uuid_v4), drawn on first use and then fixed.
const std::string& get_unique_id();

}  // namespace velk::protocol
