// Revocation: withdrawing a belief with what was directly derived from it,
// and the certificate that binds the facts of one revocation together.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "engine/engine.h"

namespace vexl {

struct RevocationCertificate {
  EventId revoked;
  std::vector<EventId> closure;     // revoked first, then its live direct effects
  std::vector<EventId> tombstoned;  // the closure members whose soft delete succeeded
  uint64_t residual_direct_references = 0;
  uint64_t at_ms = 0;
  uint64_t digest = 0;
};

// SipHash-1-3 with the all-zero 128-bit key, as an unsigned 64-bit number.
// Ends the process when the crypto library does not offer SipHash.
uint64_t siphash13_zero_key(std::string_view bytes);

// Soft-deletes the record and its direct effects live in its tenant (each
// logged); the residual count is of the record's direct effects (the whole
// effects list, whatever state the record is in now) that belong to its
// tenant, are committed and are not tombstoned at the revocation time.
// Internal "Record {} not found for revoke" when no version is stored;
// Internal "SIPHASH is not available from the crypto library", changing
// nothing, when the crypto library does not offer SipHash.
Result<RevocationCertificate> revoke(StorageEngine& engine, const EventId& id);

}  // namespace vexl
