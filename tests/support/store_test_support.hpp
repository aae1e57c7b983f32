#pragma once
// A fresh machine-keyed vault in a scratch directory with short helpers for raw SQL, and the
// same with a clock that moves one millisecond at each read (so creation times are distinct and
// ordered).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/memory_checks.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/tovrel.hpp"
#include "support/vault_test_support.hpp"

namespace tovrel::test {

inline UtcTime test_epoch() { return UtcTime{std::chrono::seconds{1'714'557'600}}; }  // 2024-05-01T10:00:00Z

// A fresh machine-keyed vault in a scratch directory, opened at SetUp.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_with_passphrase(dir_.path(), std::nullopt);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    store_.emplace(std::move(*opened));
  }

  TovrelStore& store() { return *store_; }

  // Runs `sql` on the store's connection; checked like exec_ok: ASSERT_TRUE(exec(sql)).
  [[nodiscard]] ::testing::AssertionResult exec(std::string_view sql) {
    return store().with_connection([&](sql::Connection& c) { return exec_ok(c, sql); });
  }
  std::int64_t scalar(std::string_view sql) {
    return store().with_connection([&](sql::Connection& c) { return query_int(c, sql); });
  }
  std::vector<std::vector<std::string>> rows(std::string_view sql) { return query_rows(store(), sql); }
  std::string text(std::string_view sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? std::string("<no row>") : r[0][0];
  }
  std::int64_t metric(std::string_view key) {
    auto r = rows("SELECT value FROM app_metrics WHERE key = '" + std::string(key) + "'");
    return r.empty() ? 0 : std::stoll(r[0][0]);
  }

  TempDir dir_;
  std::optional<TovrelStore> store_;
};

// The vault with a clock that starts at test_epoch() and moves one millisecond at each read.
class StoreTest : public VaultTest {
 protected:
  StoreTest()
      : clock_([this] {
          now_ += std::chrono::milliseconds{1};
          return now_;
        }) {}

  // A memory made at the next clock tick.
  Tovrel memory(std::string content, SourceKind source = SourceKind::Interaction,
                nlohmann::json context = nlohmann::json::object()) {
    return Tovrel::make(std::move(content), source, std::move(context));
  }

  SaveOutcome save(const Tovrel& t, SaveOptions options = {}) {
    auto r = save_tovrel(store(), t, options);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r.value_or(SaveOutcome{SaveOutcome::Noise{"<save failed>"}});
  }
  // Saves with the capture checks off (the record is written as given).
  void put(const Tovrel& t, std::optional<std::vector<double>> embedding = std::nullopt) {
    SaveOptions o;
    o.apply_capture_checks = false;
    o.embedding = std::move(embedding);
    auto outcome = save(t, o);
    EXPECT_TRUE(outcome.stored());
  }

  void set_now(UtcTime t) { now_ = t; }
  UtcTime now() const { return now_; }

  UtcTime now_ = test_epoch();
  ScopedClock clock_;
};

// Save options with an embedding (and the capture checks as given).
inline SaveOptions emb(std::vector<double> embedding, bool checks = true) {
  SaveOptions o;
  o.embedding = std::move(embedding);
  o.apply_capture_checks = checks;
  return o;
}
inline SaveOptions no_checks() {
  SaveOptions o;
  o.apply_capture_checks = false;
  return o;
}

// Sets a "log" text in `memory`'s context (an object) that makes the store bound its envelope
// (envelope_size_bound, as the memory stands, without links or an embedding) at exactly `room`
// bytes under what a blob carries; past it when `room` is negative.
inline void pad_to_the_bound(Tovrel& memory, std::int64_t room) {
  memory.context["log"] = "";
  const auto bare = static_cast<std::int64_t>(envelope_size_bound(
      memory, json::dump_compact(memory.context), json::dump_compact(nlohmann::json(memory.tags)), EnvelopeExtras{}));
  memory.context["log"] = std::string(static_cast<std::size_t>(std::int64_t{kMaxEnvelopeBytes} - room - bare), 'x');
}

inline std::vector<std::string> ids_of(const std::vector<Tovrel>& list) {
  std::vector<std::string> out;
  for (const auto& t : list) out.push_back(t.id);
  return out;
}

}  // namespace tovrel::test
