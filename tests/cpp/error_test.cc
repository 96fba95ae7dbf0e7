/*
 * Checks that each kind of VexlError reports the right code and renders the exact text expected of
 * it. One table pairs error values with their code and message, and a single loop walks it. Other
 * tests pin the numeric order of the codes, errors built from errno values, an error produced by
 * the real envelope parser, and the debug rendering. Expected strings are compared in full nearly
 * everywhere, so a changed space or punctuation mark in the error text fails here. The tests share
 * only constants and small builders, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/enums.h"
#include "core/epistemic.h"
#include "core/error.h"
#include "core/event_id.h"
#include "core/json_reader.h"
#include "core/tenant_id.h"

namespace vexl {
namespace {

using Code = VexlError::Code;

// Used both as parse input and as expected output, so it has to be written exactly as an EventId
// prints itself, here in lower case with hyphens.
constexpr const char* kIdText = "0191d7a2-3b4c-7d5e-8f60-718293a4b5c6";

// Dereferences the parse result without checking it, which relies on kIdText staying a valid id.
EventId sample_id() { return *EventId::parse(kIdText); }

// Builds a parser error by hand so that message and position can be chosen freely. The kind is
// fixed because the expected message texts depend only on the other three fields. Passing 0 for
// line and column stands for an error without a position.
json::JsonError json_error(std::string message, size_t line, size_t column) {
  json::JsonError e;
  e.kind = json::ErrorKind::Syntax;
  e.message = std::move(message);
  e.line = line;
  e.column = column;
  return e;
}

// One row of the message table: an error value together with the code and the complete text it
// must yield. The name only labels a failure in the test output.
struct MessageCase {
  const char* name;
  VexlError error;
  Code code;
  std::string message;
};

// Tail shared by the lock-held rows. It begins with the parenthesis that closes "(holder: ..." in
// those rows, so each row must stop right after the opened_ts_ms number, with no bracket of its
// own.
const std::string kLockOptions =
    "). Options: (a) connect via the holder's HTTP gateway if running, (b) open in read-only "
    "secondary mode (VEXL_OPEN_AS_SECONDARY=true), (c) if the holder is dead, run `vexl-doctor "
    "unlock <data-dir>`, (d) set VEXL_STRICT_LOCK=true to refuse silent fallback in production.";

// Builds the table afresh on each call. It covers payloads given directly as well as the
// lower-case helpers such as internal() and io(), which must give the same wording as the matching
// payload type.
std::vector<MessageCase> message_cases() {
  // Held as a std::string because the rows join it to literals with +, which does not compile for
  // two plain character pointers.
  const std::string id = kIdText;
  // The cast has to come before the addition: in 64 bits, UINT64_MAX + 1 would wrap to 0. Widened
  // first, it gives 18446744073709551616, one more than 64 bits can hold, so the row using it
  // fails if the timestamp is cut down while being printed.
  unsigned __int128 beyond_u64 = static_cast<unsigned __int128>(UINT64_MAX) + 1;
  return {
      {"policy block", VexlError::PolicyViolation{DecisionLabel::Block, "no-write-rule", "no writes"},
       Code::PolicyViolation, "Policy violation: Block \u2014 no writes"},
      {"policy challenge",
       VexlError::PolicyViolation{DecisionLabel::Challenge, "r", "confirm first"},
       Code::PolicyViolation, "Policy violation: Challenge \xE2\x80\x94 confirm first"},
      {"policy allow empty message", VexlError::PolicyViolation{DecisionLabel::Allow, "r", ""},
       Code::PolicyViolation, "Policy violation: Allow \u2014 "},
      {"policy degrade", VexlError::PolicyViolation{DecisionLabel::Degrade, "r", "m"},
       Code::PolicyViolation, "Policy violation: Degrade \u2014 m"},
      {"policy sandbox", VexlError::PolicyViolation{DecisionLabel::Sandbox, "r", "m"},
       Code::PolicyViolation, "Policy violation: Sandbox \u2014 m"},
      {"budget", VexlError::BudgetExceeded{150, 100}, Code::BudgetExceeded,
       "Budget exceeded: 150 cents spent, 100 cents allowed"},
      {"idempotency with id", VexlError::IdempotencyConflict{"k1", sample_id()},
       Code::IdempotencyConflict,
       "Idempotency conflict: event with key 'k1' already exists (eid: Some(EventId(" + id +
           ")))"},
      {"idempotency without id", VexlError::IdempotencyConflict{"k1", std::nullopt},
       Code::IdempotencyConflict,
       "Idempotency conflict: event with key 'k1' already exists (eid: None)"},
      {"write conflict", VexlError::WriteConflict{sample_id()}, Code::WriteConflict,
       "Write conflict on event " + id + ": concurrent modification detected"},
      {"tenant not found", VexlError::TenantNotFound{TenantId::make("acme")}, Code::TenantNotFound,
       "Tenant acme not found"},
      {"scope", VexlError::ScopeViolation{"org"}, Code::ScopeViolation,
       "Scope violation: writer not authorized for scope org"},
      {"rate limit", VexlError::RateLimitExceeded{12, 10, 250}, Code::RateLimitExceeded,
       "Rate limit exceeded: 12/sec, limit 10/sec (retry after 250ms)"},
      {"memory budget", VexlError::MemoryBudgetExceeded{1'073'741'900, 1'073'741'824, 250},
       Code::MemoryBudgetExceeded,
       "Memory budget exceeded: 1073741900 bytes used, 1073741824 bytes allowed (retry after "
       "250ms). Wait for the next memtable flush or increase total_memory_budget_bytes."},
      {"schema", VexlError::SchemaMismatch{"manifest", 1, 2}, Code::SchemaMismatch,
       "Schema mismatch in manifest: expected v1, got v2"},
      {"event not found", VexlError::EventNotFound{sample_id()}, Code::EventNotFound,
       "Event " + id + " not found"},
      {"causal depth", VexlError::CausalDepthExceeded{101, 100}, Code::CausalDepthExceeded,
       "Causal chain too deep: depth 101 exceeds limit 100"},
      {"wal corruption", VexlError::WalCorruption{4096}, Code::WalCorruption,
       "WAL corruption detected at offset 4096"},
      {"wal corruption max", VexlError::WalCorruption{UINT64_MAX}, Code::WalCorruption,
       "WAL corruption detected at offset 18446744073709551615"},
      {"wal corruption in a named segment",
       VexlError::WalCorruption{40, "/d/wal/acme_user.000003.wal", "CRC mismatch"},
       Code::WalCorruption,
       "WAL corruption detected at offset 40 in /d/wal/acme_user.000003.wal (CRC mismatch)"},
      {"sstable", VexlError::SstableError{"bad block"}, Code::SstableError,
       "SSTable read error: bad block"},
      {"compaction", VexlError::CompactionError{"merge failed"}, Code::CompactionError,
       "Compaction error: merge failed"},
      {"lock held",
       VexlError::LockHeldByProcess{"/data/store", 4242, "host-a", "0.2.14", 1'700'000'000'000},
       Code::LockHeldByProcess,
       "Data directory /data/store is locked by another Vexl-Store process (holder: pid=4242, "
       "hostname=host-a, version=0.2.14, opened_ts_ms=1700000000000" +
           kLockOptions},
      {"lock held unreadable holder",
       VexlError::LockHeldByProcess{"d", 0, "unreadable", "unreadable", 0}, Code::LockHeldByProcess,
       "Data directory d is locked by another Vexl-Store process (holder: pid=0, "
       "hostname=unreadable, version=unreadable, opened_ts_ms=0" +
           kLockOptions},
      {"lock held 128-bit time",
       VexlError::LockHeldByProcess{"d", UINT32_MAX, "h", "v", beyond_u64},
       Code::LockHeldByProcess,
       "Data directory d is locked by another Vexl-Store process (holder: pid=4294967295, "
       "hostname=h, version=v, opened_ts_ms=18446744073709551616" +
           kLockOptions},
      {"incompatible lock", VexlError::IncompatibleLockVersion{"D", 1, 2},
       Code::IncompatibleLockVersion,
       "Incompatible LOCK file format: expected 1, found 2 in D. Either downgrade the VEXL binary "
       "or run `vexl-doctor migrate D` (when available)."},
      {"incompatible lock path", VexlError::IncompatibleLockVersion{"/var/lib/x y", 1, 7},
       Code::IncompatibleLockVersion,
       "Incompatible LOCK file format: expected 1, found 7 in /var/lib/x y. Either downgrade the "
       "VEXL binary or run `vexl-doctor migrate /var/lib/x y` (when available)."},
      {"read only", VexlError::ReadOnlyMode{}, Code::ReadOnlyMode,
       "VEXL is in read-only mode (secondary follower); writes are not permitted"},
      {"io with errno", VexlError::Io{IoError{2, "No such file or directory"}}, Code::Io,
       "IO error: No such file or directory (os error 2)"},
      {"io without errno", VexlError::Io{IoError{0, "unexpected end of file"}}, Code::Io,
       "IO error: unexpected end of file"},
      {"serialization with position",
       VexlError::Serialization{json_error("expected value", 1, 5)}, Code::Serialization,
       "Serialization error: expected value at line 1 column 5"},
      {"serialization later line", VexlError::Serialization{json_error("eof", 3, 1)},
       Code::Serialization, "Serialization error: eof at line 3 column 1"},
      {"serialization without position",
       VexlError::Serialization{json_error("missing field `kind`", 0, 0)}, Code::Serialization,
       "Serialization error: missing field `kind`"},
      {"query parse", VexlError::QueryParse{"unexpected token"}, Code::QueryParse,
       "Query parse error: unexpected token"},
      {"query execution", VexlError::QueryExecution{"timeout"}, Code::QueryExecution,
       "Query execution error: timeout"},
      {"invalid tenant", VexlError::InvalidTenantId{"tenant ID must not be empty"},
       Code::InvalidTenantId, "Invalid tenant ID: tenant ID must not be empty"},
      {"input validation", VexlError::InputValidation{"tag count 101 exceeds limit of 100"},
       Code::InputValidation, "Input validation failed: tag count 101 exceeds limit of 100"},
      {"internal", VexlError::Internal{"MemTable is frozen"}, Code::Internal,
       "Internal error: MemTable is frozen"},
      {"internal prefixed", VexlError::internal("WAL HMAC key: odd length"), Code::Internal,
       "Internal error: WAL HMAC key: odd length"},
      {"helper input validation", VexlError::input_validation("m"), Code::InputValidation,
       "Input validation failed: m"},
      {"helper invalid tenant", VexlError::invalid_tenant("m"), Code::InvalidTenantId,
       "Invalid tenant ID: m"},
      {"helper io", VexlError::io(IoError{13, "Permission denied"}), Code::Io,
       "IO error: Permission denied (os error 13)"},
      {"helper serialization", VexlError::serialization(json_error("x", 2, 9)),
       Code::Serialization, "Serialization error: x at line 2 column 9"},
  };
}

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
TEST(VexlErrorMessage, EveryVariantHasItsFixedText) {
  for (const MessageCase& c : message_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// Pins the numeric value of each code to its place in the list, counting from 0. Inserting or
// reordering a code shifts the values behind it and fails here.
TEST(VexlErrorMessage, CodesFollowDeclarationOrder) {
  // The payloads are mostly empty or zero because only code() is read from them. The order of the
  // entries is what is being tested.
  const VexlError in_order[] = {
      VexlError::PolicyViolation{DecisionLabel::Allow, "", ""},
      VexlError::BudgetExceeded{0, 0},
      VexlError::IdempotencyConflict{"", std::nullopt},
      VexlError::WriteConflict{EventId{}},
      VexlError::TenantNotFound{TenantId::make("t")},
      VexlError::ScopeViolation{""},
      VexlError::RateLimitExceeded{0, 0, 0},
      VexlError::MemoryBudgetExceeded{0, 0, 0},
      VexlError::SchemaMismatch{"", 0, 0},
      VexlError::EventNotFound{EventId{}},
      VexlError::CausalDepthExceeded{0, 0},
      VexlError::WalCorruption{0},
      VexlError::SstableError{""},
      VexlError::CompactionError{""},
      VexlError::LockHeldByProcess{"", 0, "", "", 0},
      VexlError::IncompatibleLockVersion{"", 0, 0},
      VexlError::ReadOnlyMode{},
      VexlError::Io{IoError{}},
      VexlError::Serialization{json::JsonError{}},
      VexlError::QueryParse{""},
      VexlError::QueryExecution{""},
      VexlError::InvalidTenantId{""},
      VexlError::InputValidation{""},
      VexlError::Internal{""},
  };
  // The array takes its size from its initializers, so this catches an entry dropped from or added
  // to the list. A new code needs both a new entry and a new count.
  ASSERT_EQ(std::size(in_order), 24u);
  for (size_t i = 0; i < std::size(in_order); ++i) {
    SCOPED_TRACE(i);
    // For example, ScopeViolation is the sixth entry, so its code must convert to 5.
    EXPECT_EQ(static_cast<size_t>(in_order[i].code()), i);
  }
}

// Expected texts are put together from strerror and the errno macros, since both the wording and
// the numbers can differ between platforms.
TEST(VexlErrorMessage, IoErrorFromErrnoKeepsTheNumber) {
  IoError e = IoError::from_errno(ENOENT);
  EXPECT_EQ(e.os_code, ENOENT);
  EXPECT_EQ(e.text, std::strerror(ENOENT));
  EXPECT_EQ(VexlError::io(e).message(),
            std::string("IO error: ") + std::strerror(ENOENT) + " (os error " +
                std::to_string(ENOENT) + ")");

  // With a context string, the text must contain both the context and the system's wording. Their
  // order and the separator between them are left open.
  IoError with_context = IoError::from_errno(EACCES, "open hlc.json");
  EXPECT_EQ(with_context.os_code, EACCES);
  EXPECT_NE(with_context.text.find("open hlc.json"), std::string::npos);
  EXPECT_NE(with_context.text.find(std::strerror(EACCES)), std::string::npos);
  const std::string suffix = " (os error " + std::to_string(EACCES) + ")";
  const std::string msg = VexlError::io(with_context).message();
  // Must pass before the subtraction below. With a message shorter than the suffix, the unsigned
  // difference would wrap to a huge position and substr would throw. If EACCES is 13, the suffix
  // is 14 characters long and the last 14 characters of the message are compared.
  ASSERT_GE(msg.size(), suffix.size());
  EXPECT_EQ(msg.substr(msg.size() - suffix.size()), suffix);
}

TEST(VexlErrorMessage, SerializationOfARealReaderErrorAppendsItsPosition) {
  // The colon between key and value is missing, so the parser itself has to produce the error.
  auto bad = parse_envelope("{\"kind\" 1}");
  // Stops the test here if parsing succeeds, because error() is read next.
  ASSERT_FALSE(bad.ok());
  // Refers to the error through bad, which therefore has to outlive every use of e; it does, as
  // both last until the end of the test.
  const json::JsonError& e = bad.error();
  ASSERT_EQ(e.line, 1u);
  EXPECT_EQ(VexlError::serialization(e).message(),
            "Serialization error: " + e.message + " at line 1 column " + std::to_string(e.column));
  // The error object itself is kept, not only its text.
  VexlError err = VexlError::serialization(e);
  // get_if gives a pointer to the payload when the error holds that type and null otherwise, so
  // the null check has to stop the test before ser is used.
  const auto* ser = err.get_if<VexlError::Serialization>();
  ASSERT_NE(ser, nullptr);
  EXPECT_EQ(ser->error.kind, e.kind);
  EXPECT_EQ(ser->error.column, e.column);
  // Asking for a type the error does not hold must give null, not a reinterpreted payload.
  EXPECT_EQ(err.get_if<VexlError::Io>(), nullptr);
}

// Covers the three debug shapes: a bare name when there is no payload, Name { field: value } for
// named fields, and Name("text") for a single unnamed value. Strings appear in quotes with inner
// quotes and newlines escaped, so a real line break in Internal comes out as a backslash followed
// by n. Optional ids appear as None or Some(...).
TEST(VexlErrorDebug, NamedFieldsAndTupleForms) {
  struct Case {
    const char* name;
    VexlError error;
    std::string debug;
  };
  const std::string id = kIdText;
  const Case cases[] = {
      {"read only", VexlError::ReadOnlyMode{}, "ReadOnlyMode"},
      {"policy", VexlError::PolicyViolation{DecisionLabel::Block, "r1", "no \"writes\""},
       "PolicyViolation { decision: Block, rule_name: \"r1\", message: \"no \\\"writes\\\"\" }"},
      {"idempotency none", VexlError::IdempotencyConflict{"k1", std::nullopt},
       "IdempotencyConflict { key: \"k1\", existing_eid: None }"},
      {"idempotency some", VexlError::IdempotencyConflict{"k1", sample_id()},
       "IdempotencyConflict { key: \"k1\", existing_eid: Some(EventId(" + id + ")) }"},
      {"tenant", VexlError::TenantNotFound{TenantId::make("acme")},
       "TenantNotFound { tenant_id: TenantId(\"acme\") }"},
      {"write conflict", VexlError::WriteConflict{sample_id()},
       "WriteConflict { event_id: EventId(" + id + ") }"},
      {"budget", VexlError::BudgetExceeded{1, 2},
       "BudgetExceeded { spent_cents: 1, budget_cents: 2 }"},
      {"incompatible lock", VexlError::IncompatibleLockVersion{"D", 1, 2},
       "IncompatibleLockVersion { data_dir: \"D\", expected: 1, found: 2 }"},
      {"internal", VexlError::Internal{"line\nbreak"}, "Internal(\"line\\nbreak\")"},
      {"input validation", VexlError::InputValidation{"m"}, "InputValidation { message: \"m\" }"},
  };
  // The codes are left out of this table because the message test already checks them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.debug_string(), c.debug);
  }
}

}  // namespace
}  // namespace vexl
