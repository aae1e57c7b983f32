#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/store_test_support.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/store_search.hpp"

namespace tovrel {
namespace {

using test::exec_ok;
using test::StoreTest;
using Vec = std::vector<double>;

constexpr std::size_t kDim = 64;

Vec unit(std::mt19937_64& rng, std::size_t dim = kDim) {
  std::normal_distribution<double> n(0.0, 1.0);
  Vec v(dim);
  double s = 0;
  for (auto& x : v) {
    x = n(rng);
    s += x * x;
  }
  for (auto& x : v) x /= std::sqrt(s);
  return v;
}

// A vector at cosine `c` (up to rounding) from the unit vector `q`.
Vec at_cosine(const Vec& q, double c, std::mt19937_64& rng) {
  Vec r = unit(rng, q.size());
  double d = 0;
  for (std::size_t i = 0; i < q.size(); ++i) d += r[i] * q[i];
  double s = 0;
  for (std::size_t i = 0; i < q.size(); ++i) {
    r[i] -= d * q[i];
    s += r[i] * r[i];
  }
  Vec v(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) v[i] = c * q[i] + std::sqrt(1 - c * c) * r[i] / std::sqrt(s);
  return v;
}

struct Row {
  std::string id;
  Vec values;
  bool quarantined;
};

class EmbeddingIndexTest : public StoreTest {
 protected:
  // Memories and embedding rows written with plain SQL, in one transaction.
  void insert(const std::vector<Row>& rows_in, const TovrelStore* other = nullptr) {
    const TovrelStore& s = other != nullptr ? *other : store();
    s.with_connection([&](sql::Connection& c) {
      ASSERT_TRUE(exec_ok(c, "BEGIN"));
      auto mem = c.prepare(
          "INSERT INTO tovrels (id, layer, source, privacy_level, content, context, created_at, modified_at, tags, "
          "imagined, grounded) VALUES (?1, 'episodic', 'research', 'hybrid', ?1, '{}', "
          "'2024-05-01T10:00:00+00:00', '2024-05-01T10:00:00+00:00', '[]', ?2, 0)");
      auto emb = c.prepare(
          "INSERT OR REPLACE INTO tovrel_embeddings (tovrel_id, embedding, model, dimensions, created_at) VALUES (?1, "
          "?2, 'm', ?3, '2024-05-01T10:00:00+00:00')");
      ASSERT_TRUE(mem && emb);
      for (const auto& r : rows_in) {
        mem->reset();
        ASSERT_TRUE(mem->bind_text(1, r.id));
        ASSERT_TRUE(mem->bind_int64(2, r.quarantined ? 1 : 0));
        (void)mem->run();  // an existing memory keeps its row
        emb->reset();
        ASSERT_TRUE(emb->bind_text(1, r.id));
        ASSERT_TRUE(emb->bind_blob(2, embedding_to_blob(r.values)));
        ASSERT_TRUE(emb->bind_int64(3, static_cast<std::int64_t>(r.values.size())));
        ASSERT_TRUE(emb->run());
      }
      ASSERT_TRUE(exec_ok(c, "COMMIT"));
    });
  }

  struct TableRow {
    std::string id;
    Vec values;
    bool eligible;  // has a memory that is not quarantined
  };
  // Every stored row in table order, decoded.
  std::vector<TableRow> table() {
    std::vector<TableRow> out;
    store().with_connection([&](sql::Connection& c) {
      auto st = c.prepare(
          "SELECT ee.tovrel_id, ee.embedding, coalesce(NOT (e.imagined = 1 AND e.grounded = 0), 0) FROM "
          "tovrel_embeddings ee LEFT JOIN tovrels e ON e.id = ee.tovrel_id ORDER BY ee.rowid");
      ASSERT_TRUE(st.has_value());
      while (st->step().value_or(false)) {
        auto blob = st->column_blob_opt(1).value_or(std::nullopt).value_or(std::vector<std::uint8_t>{});
        out.push_back({st->column_text(0).value(), blob_to_embedding(blob), st->column_int64(2).value() != 0});
      }
    });
    return out;
  }

  // The plain scan: every row in table order, 64-bit cosine, filter, stable sort, cut.
  static std::vector<ScoredId> reference(const std::vector<TableRow>& rows_in, const Vec& q,
                                         const EmbeddingIndex::Selection& sel) {
    std::vector<ScoredId> out;
    for (const auto& r : rows_in) {
      if (r.id == sel.exclude_id) continue;
      if (sel.exclude_quarantined && !r.eligible) continue;
      const double score = cosine_similarity(q, r.values);
      if (sel.min_similarity && !(score >= *sel.min_similarity)) continue;
      out.push_back({r.id, score});
    }
    // Highest first; equal scores keep the table's order; a NaN, greater than nothing, goes last.
    auto numbers_end =
        std::stable_partition(out.begin(), out.end(), [](const ScoredId& s) { return !std::isnan(s.score); });
    std::stable_sort(out.begin(), numbers_end, [](const ScoredId& a, const ScoredId& b) { return a.score > b.score; });
    if (out.size() > sel.limit) out.resize(sel.limit);
    return out;
  }

  std::vector<ScoredId> fast(const Vec& q, const EmbeddingIndex::Selection& sel, const TovrelStore* other = nullptr) {
    const TovrelStore& s = other != nullptr ? *other : store();
    return s.with_connection([&](sql::Connection& c) {
      auto index = synced_embedding_index(c);
      EXPECT_TRUE(index.has_value());
      if (!index) return std::vector<ScoredId>{};
      auto r = (*index)->select(c, (*index)->score(q), sel);
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      return r.value_or(std::vector<ScoredId>{});
    });
  }

  // Runs `check` once with each screening loop this processor has, the default restored after.
  template <class Check>
  static void with_each_kernel(Check check) {
    const auto kernels = detail::screening_kernels();
    for (std::string_view name : kernels) {
      SCOPED_TRACE(::testing::Message() << "kernel " << name);
      if (!detail::use_screening_kernel(name)) {
        ADD_FAILURE() << "cannot select the kernel";
        break;
      }
      check();
    }
    // Restored whatever happened: the tests after this one run on the default.
    EXPECT_TRUE(detail::use_screening_kernel(kernels.front()));
  }

  static void expect_same(const std::vector<ScoredId>& got, const std::vector<ScoredId>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, want[i].id) << "at " << i;
      // Bit for bit, NaN included.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].score), std::bit_cast<std::uint64_t>(want[i].score))
          << "at " << i << ": " << got[i].score << " vs " << want[i].score;
    }
  }

};

TEST_F(EmbeddingIndexTest, SelectionsEqualAPlain64BitScan) {
  std::mt19937_64 rng(42);
  const Vec q0 = unit(rng);
  const Vec q1 = unit(rng);
  std::vector<Row> data;
  auto add = [&](Vec v, bool quarantined = false) {
    data.push_back({"tvl_" + std::to_string(1000 + data.size()), std::move(v), quarantined});
  };
  // Many rows whose cosine with q0 lies within 3e-7 of 0.95 and 0.35 (all inside the screening
  // margin), and around q1; exact duplicates (equal scores) and rows of every odd kind.
  for (int i = 0; i < 600; ++i) add(at_cosine(q0, 0.95 + (i - 300) * 1e-9, rng), i % 7 == 0);
  for (int i = 0; i < 600; ++i) add(at_cosine(q0, 0.35 + (i - 300) * 1e-9, rng), i % 5 == 0);
  for (int i = 0; i < 1500; ++i) add(at_cosine(q1, std::uniform_real_distribution<double>(-1, 1)(rng), rng));
  for (int i = 0; i < 40; ++i) add(data[static_cast<std::size_t>(i) * 37].values);
  add(q0);
  add(q0);
  add(Vec(kDim, 0.0));
  add(Vec{});
  add(unit(rng, kDim + 1));
  Vec huge = q0;
  for (auto& x : huge) x *= 1e200;
  add(huge);
  Vec tiny = q0;
  for (auto& x : tiny) x *= 1e-200;
  add(tiny);
  Vec with_nan = q1;
  with_nan[3] = std::numeric_limits<double>::quiet_NaN();
  add(with_nan);
  Vec with_inf = q1;
  with_inf[5] = std::numeric_limits<double>::infinity();
  add(with_inf);
  ASSERT_NO_FATAL_FAILURE(insert(data));

  const std::vector<Vec> queries = {q0, q1, data[10].values, data[700].values, huge, Vec(kDim, 0.0), Vec{},
                                    Vec(kDim + 1, 1.0)};
  const std::vector<std::optional<double>> thresholds = {std::nullopt, 0.95, 0.35, 0.0, -1.0, 0.9999999};
  const std::vector<std::size_t> limits = {1, 5, 20, 100000};
  const auto stored = table();
  ASSERT_EQ(stored.size(), data.size());
  int checked = 0;
  with_each_kernel([&] {
    for (std::size_t qi = 0; qi < queries.size(); ++qi) {
      for (const auto& min : thresholds) {
        for (std::size_t k : limits) {
          for (bool quarantine : {false, true}) {
            EmbeddingIndex::Selection sel;
            sel.limit = k;
            sel.min_similarity = min;
            sel.exclude_quarantined = quarantine;
            sel.exclude_id = (qi + k) % 2 == 0 ? data[10].id : std::string();
            SCOPED_TRACE("query " + std::to_string(qi) + " min " + (min ? std::to_string(*min) : "none") + " k " +
                         std::to_string(k) + (quarantine ? " quarantine" : ""));
            expect_same(fast(queries[qi], sel), reference(stored, queries[qi], sel));
            ++checked;
          }
        }
      }
    }
  });
  EXPECT_EQ(checked, static_cast<int>(detail::screening_kernels().size()) * 8 * 6 * 4 * 2);
}

// The screening copy rounds every value of a stored row to one of 255 steps of its largest
// value, and the query to one of 65535. The worst case for the screened score is a rounding that
// points the same way in every coordinate and along the other vector: these rows and queries are
// built that way (a value of k + 0.49 or k + 0.51 steps, signs matching the other side), so the
// screened scores miss the exact ones by nearly the whole margin. A threshold set exactly at such
// a row's score, or a top-k cut exactly at it, must still find it.
TEST_F(EmbeddingIndexTest, RowsWhoseRoundingAllPointsOneWayAreNotMissed) {
  std::mt19937_64 rng(5);
  std::vector<double> sign(kDim);
  for (auto& s : sign) s = rng() % 2 == 0 ? 1.0 : -1.0;
  std::vector<Row> data;
  auto add = [&](Vec v) { data.push_back({"tvl_" + std::to_string(1000 + data.size()), std::move(v), false}); };

  // Rows rounded one way against a query of equal magnitudes (which the 16-bit copy keeps exact):
  // the largest value is 127 steps, every other one k + 0.49 (rounded down) or k + 0.51 (up).
  Vec flat(kDim);
  for (std::size_t i = 0; i < kDim; ++i) flat[i] = sign[i];
  for (int r = 0; r < 160; ++r) {
    const int low = static_cast<int>(rng() % 126);
    const double fraction = r % 2 == 0 ? 0.49 : 0.51;
    Vec v(kDim);
    v[0] = 127.0 * sign[0];
    for (std::size_t i = 1; i < kDim; ++i) {
      v[i] = sign[i] * (std::uniform_int_distribution<int>(low, 125)(rng) + fraction);
    }
    add(v);
  }
  // A query rounded one way (the largest value 32767 steps, the others k + 0.49) against rows of
  // equal magnitudes (which the 8-bit copy keeps exact), a few signs turned to spread the scores.
  Vec skewed(kDim);
  skewed[0] = 32767.0 * sign[0];
  for (std::size_t i = 1; i < kDim; ++i) {
    skewed[i] = sign[i] * (std::uniform_int_distribution<int>(16000, 32765)(rng) + 0.49);
  }
  for (int r = 0; r < 160; ++r) {
    Vec v = flat;
    for (int f = r % 9; f > 0; --f) v[1 + rng() % (kDim - 1)] *= -1.0;
    add(v);
  }
  ASSERT_NO_FATAL_FAILURE(insert(data));
  const auto stored = table();

  int checked = 0;
  with_each_kernel([&] {
    for (const Vec& q : {flat, skewed}) {
      EmbeddingIndex::Selection all;
      const auto ranked = reference(stored, q, all);
      expect_same(fast(q, all), ranked);
      for (std::size_t rank = 0; rank < ranked.size(); rank += 3) {
        SCOPED_TRACE(::testing::Message() << "rank " << rank);
        EmbeddingIndex::Selection cut;  // the k-th is this row
        cut.limit = rank + 1;
        expect_same(fast(q, cut), reference(stored, q, cut));
        EmbeddingIndex::Selection at;  // the threshold is this row's exact score
        at.min_similarity = ranked[rank].score;
        at.limit = rank % 2 == 0 ? 1 : 5;
        expect_same(fast(q, at), reference(stored, q, at));
        checked += 2;
      }
    }
  });
  EXPECT_GT(checked, 200);
}

// A vault large enough that each scan is split among the helper threads, scanned from two
// connections at once: every part of every scan must be done, whichever thread takes it.
TEST_F(EmbeddingIndexTest, ScansSplitAmongThreadsFromTwoConnectionsMissNothing) {
  constexpr std::size_t kWide = 384;
  std::mt19937_64 rng(9);
  std::vector<Vec> queries;
  for (int i = 0; i < 4; ++i) queries.push_back(unit(rng, kWide));
  std::vector<Row> data;
  for (int i = 0; i < 16000; ++i) {
    // Every 97th row close to one of the queries, so the best rows lie in every part of the scan.
    Vec v = i % 97 == 0 ? at_cosine(queries[static_cast<std::size_t>(i) % queries.size()], 0.5 + (i % 40) * 0.01, rng)
                        : unit(rng, kWide);
    data.push_back({"tvl_" + std::to_string(100000 + i), std::move(v), i % 11 == 0});
  }
  ASSERT_NO_FATAL_FAILURE(insert(data));
  const auto stored = table();
  auto other = open_with_passphrase(dir_.path(), std::nullopt);
  ASSERT_TRUE(other.has_value());

  std::vector<EmbeddingIndex::Selection> selections(3);
  selections[0].limit = 20;
  selections[1].limit = 5;
  selections[1].min_similarity = 0.35;
  selections[1].exclude_quarantined = true;
  selections[2].min_similarity = 0.8;
  std::vector<std::vector<ScoredId>> wanted;
  for (const Vec& q : queries) {
    for (const auto& sel : selections) wanted.push_back(reference(stored, q, sel));
  }
  // Each connection runs every query and selection a few times, both at once.
  auto run_all = [&](const TovrelStore* s) {
    std::vector<std::vector<ScoredId>> got;
    for (int round = 0; round < 3; ++round) {
      for (const Vec& q : queries) {
        for (const auto& sel : selections) got.push_back(fast(q, sel, s));
      }
    }
    return got;
  };
  std::vector<std::vector<ScoredId>> from_other;
  std::thread second([&] { from_other = run_all(&*other); });
  auto from_first = run_all(nullptr);
  second.join();
  for (const auto* got : {&from_first, &from_other}) {
    ASSERT_EQ(got->size(), 3 * wanted.size());
    for (std::size_t i = 0; i < got->size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "selection " << i);
      expect_same((*got)[i], wanted[i % wanted.size()]);
    }
  }
  EXPECT_GE(wanted[1].size(), 5u);  // the thresholds are met by real rows
}

TEST_F(EmbeddingIndexTest, FollowsWritesOfOtherConnectionsAndUnannouncedOnes) {
  std::mt19937_64 rng(7);
  const Vec q = unit(rng);
  ASSERT_NO_FATAL_FAILURE(insert({{"tvl_a", at_cosine(q, 0.9, rng), false},
                                  {"tvl_b", at_cosine(q, 0.8, rng), false},
                                  {"tvl_c", at_cosine(q, 0.7, rng), false}}));
  auto top = [&](std::uint64_t k) {
    auto r = vector_search(store(), q, k);
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> ids;
    if (!r) return ids;
    for (const auto& [t, s] : *r) ids.push_back(t.id);
    return ids;
  };
  EXPECT_THAT(top(2), ::testing::ElementsAre("tvl_a", "tvl_b"));

  // Another connection (another process would do the same) adds one row and deletes one.
  auto other = open_with_passphrase(dir_.path(), std::nullopt);
  ASSERT_TRUE(other.has_value());
  ASSERT_NO_FATAL_FAILURE(insert({{"tvl_d", at_cosine(q, 0.95, rng), false}}, &*other));
  ASSERT_TRUE(
      other->with_connection([](sql::Connection& c) { return exec_ok(c, "DELETE FROM tovrels WHERE id = 'tvl_a'"); }));
  EXPECT_THAT(top(2), ::testing::ElementsAre("tvl_d", "tvl_b"));

  // This connection, without telling the index: a new row, a deleted memory.
  ASSERT_NO_FATAL_FAILURE(insert({{"tvl_e", at_cosine(q, 0.99, rng), false}}));
  ASSERT_TRUE(exec("DELETE FROM tovrels WHERE id = 'tvl_d'"));
  EXPECT_THAT(top(2), ::testing::ElementsAre("tvl_e", "tvl_b"));

  // An in-place update is seen once refreshed.
  store().with_connection([&](sql::Connection& c) {
    auto st = c.prepare("UPDATE tovrel_embeddings SET embedding = ?1 WHERE tovrel_id = 'tvl_c'");
    ASSERT_TRUE(st->bind_blob(1, embedding_to_blob(q)));
    ASSERT_TRUE(st->run());
    const std::vector<std::string> ids = {"tvl_c"};
    ASSERT_TRUE(embedding_index_refresh(c, ids));
  });
  EXPECT_THAT(top(3), ::testing::ElementsAre("tvl_c", "tvl_e", "tvl_b"));

  store().with_connection([&](sql::Connection& c) {
    embedding_index_invalidate(c);
    EXPECT_FALSE(embedding_index(c).loaded());
  });
  EXPECT_THAT(top(1), ::testing::ElementsAre("tvl_c"));
}

TEST(EmbeddingIndexContents, UpsertEraseKeepEveryEntryReachable) {
  EmbeddingIndex index;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 50; ++i) index.upsert("id" + std::to_string(i), i + 1, unit(rng, i % 3 == 0 ? 8 : 4));
  EXPECT_EQ(index.size(), 50u);
  for (int i = 0; i < 50; i += 2) EXPECT_TRUE(index.erase("id" + std::to_string(i)));
  EXPECT_FALSE(index.erase("id0"));
  index.upsert("id1", 99, Vec{1, 0, 0, 0});
  EXPECT_EQ(index.size(), 25u);
  for (int i = 1; i < 50; i += 2) EXPECT_TRUE(index.contains("id" + std::to_string(i)));
  // 25 rows left, each of 32 one-byte codes (values padded) with its 64-bit step and 32-bit error bound.
  EXPECT_EQ(index.value_bytes(), 25u * (32u + sizeof(double) + sizeof(float)));
}

}  // namespace
}  // namespace tovrel
