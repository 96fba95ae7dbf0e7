// The idempotency reservation shared by the paths that store a record
// carrying a key (the write path and import).
#pragma once

#include "engine/engine.h"

namespace vexl {

// Holds a (tenant, idempotency key) pair from the idempotency test to the
// end of the write. A second writer of the same pair waits, then finds the
// first writer's record (or, if that write was refused, goes ahead).
class StorageEngine::IdempotencyReservation {
 public:
  IdempotencyReservation(const StorageEngine& e, const CausalRecord& rec) : e_(e) {
    if (!rec.idempotency_key) return;
    key_ = {rec.tenant_id, *rec.idempotency_key};
    std::unique_lock lock(e.reservations_mu_);
    e.reservations_cv_.wait(lock, [&] { return !e.reservations_.contains(*key_); });
    e.reservations_.insert(*key_);
  }
  ~IdempotencyReservation() {
    if (!key_) return;
    {
      std::lock_guard lock(e_.reservations_mu_);
      e_.reservations_.erase(*key_);
    }
    e_.reservations_cv_.notify_all();
  }
  IdempotencyReservation(const IdempotencyReservation&) = delete;
  IdempotencyReservation& operator=(const IdempotencyReservation&) = delete;

 private:
  const StorageEngine& e_;
  std::optional<std::pair<std::string, std::string>> key_;
};

}  // namespace vexl
