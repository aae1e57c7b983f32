#include "tovrel-format/embedding_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "huge_page_allocator.hpp"

namespace tovrel {

namespace {

// How an entry (or a query) can be scored in 32-bit.
enum class Kind : std::uint8_t {
  Screened,   // finite values with a norm in the safe range: 32-bit score within a known margin
  Zero,       // no values or a zero sum of squares: every cosine with it is exactly 0
  ExactOnly,  // non-finite values or an extreme norm: always recomputed from the stored values
};

constexpr std::uint32_t kNoPos = std::numeric_limits<std::uint32_t>::max();
// Within these bounds of the sum of squares, 32-bit values neither overflow nor lose relative
// precision in a way the margin does not cover.
constexpr double kMinSafeNorm2 = 1e-30;
constexpr double kMaxSafeNorm2 = 1e30;
constexpr int kLanes = 16;

// The sum of squares in index order from -0.0, as cosine_similarity computes it.
double sum_of_squares(std::span<const double> v) {
  double s = -0.0;
  for (double x : v) s += x * x;
  return s;
}

Kind classify(std::size_t dim, double norm2) {
  if (dim == 0 || norm2 == 0.0) return Kind::Zero;
  if (!std::isfinite(norm2) || norm2 < kMinSafeNorm2 || norm2 > kMaxSafeNorm2) return Kind::ExactOnly;
  return Kind::Screened;
}

// Bound of |32-bit cosine - 64-bit cosine| for vectors of `dim` values (rounding of both
// vectors to float, float products, 16 lanes of sequential float sums): about
// (dim/16 + 3) * 2^-24; this keeps more than twice that.
double screening_margin(std::size_t dim) {
  return (static_cast<double>((dim + kLanes - 1) / kLanes) + 24.0) * 0x1p-23 + 1e-12;
}

#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define TOVREL_SCAN_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TOVREL_SCAN_CLONES
#endif

// 32-bit dot products of `q` with `count` rows of `dim` floats, each divided by
// (query_norm * row_norm).
TOVREL_SCAN_CLONES
void scan_block(const float* q, const float* rows, const double* norms, std::size_t count, std::size_t dim,
                double query_norm, double* out) {
  const std::size_t full = dim - dim % kLanes;
  for (std::size_t r = 0; r < count; ++r) {
    const float* v = rows + r * dim;
    float acc[kLanes] = {};
    for (std::size_t i = 0; i < full; i += kLanes) {
      for (int j = 0; j < kLanes; ++j) acc[j] += q[i + j] * v[i + j];
    }
    double dot = 0.0;
    for (int j = 0; j < kLanes; ++j) dot += acc[j];
    for (std::size_t i = full; i < dim; ++i) dot += static_cast<double>(q[i]) * v[i];
    out[r] = dot / (query_norm * norms[r]);
  }
}

// A large block is split among a few short-lived threads: the scan is bound by memory
// bandwidth, which one core cannot use up. Threads that cannot be started leave their share to
// the calling thread.
void scan_block_parallel(const float* q, const float* rows, const double* norms, std::size_t count, std::size_t dim,
                         double query_norm, double* out) {
  constexpr std::size_t kValuesPerThread = std::size_t{1} << 22;
  const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts = std::min<std::size_t>({4, hw, std::max<std::size_t>(1, count * dim / kValuesPerThread)});
  if (parts <= 1) {
    scan_block(q, rows, norms, count, dim, query_norm, out);
    return;
  }
  const std::size_t chunk = (count + parts - 1) / parts;
  std::vector<std::thread> helpers;
  std::vector<std::pair<std::size_t, std::size_t>> own = {{0, std::min(count, chunk)}};
  for (std::size_t p = 1; p < parts; ++p) {
    const std::size_t begin = p * chunk;
    if (begin >= count) break;
    const std::size_t n = std::min(chunk, count - begin);
    try {
      helpers.emplace_back(scan_block, q, rows + begin * dim, norms + begin, n, dim, query_norm, out + begin);
    } catch (const std::system_error&) {
      own.emplace_back(begin, n);
    }
  }
  for (auto [begin, n] : own) scan_block(q, rows + begin * dim, norms + begin, n, dim, query_norm, out + begin);
  for (auto& t : helpers) t.join();
}

std::vector<double> decode_blob(const void* data, int bytes) {
  if (data == nullptr || bytes < 8) return {};
  return blob_to_embedding(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data),
                                                         static_cast<std::size_t>(bytes)));
}

// The embedding column of the current row: a non-blob value reads as no values.
std::vector<double> column_embedding(const sql::Statement& st, int index) {
  sqlite3_stmt* h = st.handle();
  if (sqlite3_column_type(h, index) != SQLITE_BLOB) return {};
  const void* p = sqlite3_column_blob(h, index);
  return decode_blob(p, sqlite3_column_bytes(h, index));
}

constexpr const char* kRowById = "SELECT rowid, embedding FROM tovrel_embeddings WHERE tovrel_id = ?1";
constexpr const char* kEligible = "SELECT 1 FROM tovrels e WHERE e.id = ?1 AND NOT (e.imagined = 1 AND e.grounded = 0)";

struct StoredRow {
  std::int64_t rowid = 0;
  std::vector<double> values;
};

// The stored row of one id; no value when there is none.
StoreResult<std::optional<StoredRow>> read_row(sql::Connection& conn, std::string_view id) {
  auto st = conn.prepare_cached(kRowById);
  if (!st) return std::unexpected(st.error());
  sql::Statement& s = **st;
  if (auto ok = s.bind_text(1, id); !ok) return std::unexpected(ok.error());
  auto more = s.step();
  if (!more) {
    s.reset();
    return std::unexpected(more.error());
  }
  if (!*more) {
    s.reset();
    return std::optional<StoredRow>{};
  }
  StoredRow row;
  row.rowid = sqlite3_column_int64(s.handle(), 0);
  row.values = column_embedding(s, 1);
  s.reset();
  return std::optional<StoredRow>(std::move(row));
}

StoreResult<bool> not_quarantined(sql::Connection& conn, std::string_view id) {
  auto st = conn.prepare_cached(kEligible);
  if (!st) return std::unexpected(st.error());
  sql::Statement& s = **st;
  if (auto ok = s.bind_text(1, id); !ok) return std::unexpected(ok.error());
  auto more = s.step();
  s.reset();
  if (!more) return std::unexpected(more.error());
  return *more;
}

StoreResult<std::int64_t> read_data_version(sql::Connection& conn) { return conn.query_int64("PRAGMA data_version"); }

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Final order of selected scores: higher first, NaN after every number, then row order.
struct Picked {
  std::string id;
  double score;
  std::int64_t rowid;
};
bool better(const Picked& a, const Picked& b) {
  const bool an = std::isnan(a.score);
  const bool bn = std::isnan(b.score);
  if (an != bn) return bn;
  if (!an && a.score != b.score) return a.score > b.score;
  return a.rowid < b.rowid;
}

}  // namespace

void sort_scored_ids(std::vector<ScoredId>& items) {
  auto numbers_end =
      std::stable_partition(items.begin(), items.end(), [](const ScoredId& s) { return !std::isnan(s.score); });
  std::stable_sort(items.begin(), numbers_end, [](const ScoredId& a, const ScoredId& b) { return a.score > b.score; });
}

// ---- the index -------------------------------------------------------------------------------

struct EmbeddingIndex::Impl {
  struct Entry {
    std::string id;
    std::int64_t rowid = 0;
    std::uint32_t dim = 0;
    std::uint32_t pos = kNoPos;  // place in its block (Screened entries only)
    double norm = 0.0;           // sqrt of the 64-bit sum of squares
    Kind kind = Kind::Zero;
  };
  // The float copies of the Screened entries of one dimension, row after row.
  struct Block {
    std::vector<float, detail::HugePageAllocator<float>> values;
    std::vector<double> norms;
    std::vector<std::uint32_t> slots;
  };

  std::vector<Entry> entries;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> by_id;
  std::unordered_map<std::uint32_t, Block> blocks;
  bool loaded = false;
  bool invalid = false;
  std::int64_t data_version = -1;
  std::int64_t max_rowid = 0;
  std::uint64_t generation = 0;
  // Ids a selection found out of step; re-read at the next sync or refresh.
  std::unordered_set<std::string> pending;
  // While loading: the number of rows, so that storage grows once.
  std::size_t reserve_hint = 0;

  void erase_slot(std::uint32_t slot) {
    Entry& e = entries[slot];
    if (e.pos != kNoPos) {
      Block& b = blocks[e.dim];
      const std::uint32_t last = static_cast<std::uint32_t>(b.slots.size() - 1);
      if (e.pos != last) {
        std::memcpy(&b.values[std::size_t{e.pos} * e.dim], &b.values[std::size_t{last} * e.dim],
                    sizeof(float) * e.dim);
        b.norms[e.pos] = b.norms[last];
        b.slots[e.pos] = b.slots[last];
        entries[b.slots[e.pos]].pos = e.pos;
      }
      b.values.resize(std::size_t{last} * e.dim);
      b.norms.pop_back();
      b.slots.pop_back();
      if (b.slots.empty()) blocks.erase(e.dim);
    }
    by_id.erase(e.id);
    const std::uint32_t last_slot = static_cast<std::uint32_t>(entries.size() - 1);
    if (slot != last_slot) {
      entries[slot] = std::move(entries[last_slot]);
      Entry& moved = entries[slot];
      by_id[moved.id] = slot;
      if (moved.pos != kNoPos) blocks[moved.dim].slots[moved.pos] = slot;
    }
    entries.pop_back();
    ++generation;
  }

  bool erase(std::string_view id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return false;
    erase_slot(it->second);
    return true;
  }

  void upsert(std::string_view id, std::int64_t rowid, std::span<const double> values) {
    erase(id);
    Entry e;
    e.id = std::string(id);
    e.rowid = rowid;
    e.dim = static_cast<std::uint32_t>(values.size());
    const double norm2 = sum_of_squares(values);
    e.kind = classify(values.size(), norm2);
    e.norm = std::sqrt(norm2);
    const auto slot = static_cast<std::uint32_t>(entries.size());
    if (e.kind == Kind::Screened) {
      Block& b = blocks[e.dim];
      if (b.slots.empty() && reserve_hint > 0) {
        b.values.reserve(reserve_hint * e.dim);
        b.norms.reserve(reserve_hint);
        b.slots.reserve(reserve_hint);
      }
      e.pos = static_cast<std::uint32_t>(b.slots.size());
      for (double v : values) b.values.push_back(static_cast<float>(v));
      b.norms.push_back(e.norm);
      b.slots.push_back(slot);
    }
    by_id.emplace(e.id, slot);
    entries.push_back(std::move(e));
    max_rowid = std::max(max_rowid, rowid);
    ++generation;
  }

  // Whether the entry's float copy and rowid still match a stored row.
  bool matches(std::uint32_t slot, const StoredRow& row) const {
    const Entry& e = entries[slot];
    if (e.rowid != row.rowid || e.dim != row.values.size()) return false;
    const double norm2 = sum_of_squares(row.values);
    if (e.kind != classify(row.values.size(), norm2)) return false;
    // The other kinds are never scored from the copy.
    if (e.kind != Kind::Screened) return true;
    const float* f = &blocks.at(e.dim).values[std::size_t{e.pos} * e.dim];
    for (std::size_t i = 0; i < row.values.size(); ++i) {
      if (f[i] != static_cast<float>(row.values[i])) return false;
    }
    return true;
  }

  void clear() {
    entries.clear();
    by_id.clear();
    blocks.clear();
    pending.clear();
    max_rowid = 0;
    ++generation;
  }

  StoreResult<void> refresh_ids(sql::Connection& conn, std::span<const std::string> ids) {
    for (const auto& id : ids) {
      auto row = read_row(conn, id);
      if (!row) return std::unexpected(row.error());
      if (*row) {
        upsert(id, (*row)->rowid, (*row)->values);
      } else {
        erase(id);
      }
    }
    return {};
  }

  StoreResult<void> apply_pending(sql::Connection& conn) {
    if (pending.empty()) return {};
    std::vector<std::string> ids(pending.begin(), pending.end());
    pending.clear();
    return refresh_ids(conn, ids);
  }

  StoreResult<void> load(sql::Connection& conn) {
    // The version is read first: a commit that lands during the scan is merged again later.
    auto version = read_data_version(conn);
    if (!version) return std::unexpected(version.error());
    clear();
    auto count = conn.query_int64("SELECT count(*) FROM tovrel_embeddings");
    if (!count) return std::unexpected(count.error());
    reserve_hint = static_cast<std::size_t>(std::max<std::int64_t>(*count, 0));
    entries.reserve(reserve_hint);
    by_id.reserve(reserve_hint);
    struct ResetHint {
      std::size_t& hint;
      ~ResetHint() { hint = 0; }
    } reset_hint{reserve_hint};
    auto st = conn.prepare("SELECT rowid, tovrel_id, embedding FROM tovrel_embeddings");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto more = st->step();
      if (!more) {
        clear();
        loaded = false;
        return std::unexpected(more.error());
      }
      if (!*more) break;
      const std::int64_t rowid = sqlite3_column_int64(st->handle(), 0);
      auto id = st->column_text(1);
      if (!id) continue;
      upsert(*id, rowid, column_embedding(*st, 2));
    }
    loaded = true;
    invalid = false;
    data_version = *version;
    return {};
  }

  // Merges what other connections committed: ids gone, ids new, rows replaced (new rowid).
  StoreResult<void> merge_external(sql::Connection& conn) {
    std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>> stored;
    stored.reserve(entries.size() + 16);
    auto st = conn.prepare("SELECT tovrel_id, rowid FROM tovrel_embeddings");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      auto id = st->column_text(0);
      if (!id) continue;
      stored.emplace(std::move(*id), sqlite3_column_int64(st->handle(), 1));
    }
    std::vector<std::string> gone;
    for (const auto& e : entries) {
      if (!stored.contains(e.id)) gone.push_back(e.id);
    }
    for (const auto& id : gone) erase(id);
    std::vector<std::string> changed;
    for (const auto& [id, rowid] : stored) {
      auto it = by_id.find(id);
      if (it == by_id.end() || entries[it->second].rowid != rowid) changed.push_back(id);
    }
    return refresh_ids(conn, changed);
  }

  // Rows added on this connection without a refresh have a rowid above any the index knows.
  StoreResult<void> load_newer_rows(sql::Connection& conn) {
    auto top = conn.query_int64("SELECT coalesce(max(rowid), 0) FROM tovrel_embeddings");
    if (!top) return std::unexpected(top.error());
    if (*top <= max_rowid) return {};
    auto st = conn.prepare("SELECT rowid, tovrel_id, embedding FROM tovrel_embeddings WHERE rowid > ?1 ORDER BY rowid");
    if (!st) return std::unexpected(st.error());
    if (auto ok = st->bind_int64(1, max_rowid); !ok) return std::unexpected(ok.error());
    while (true) {
      auto more = st->step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      const std::int64_t rowid = sqlite3_column_int64(st->handle(), 0);
      auto id = st->column_text(1);
      if (!id) continue;
      upsert(*id, rowid, column_embedding(*st, 2));
    }
    return {};
  }

  StoreResult<void> sync(sql::Connection& conn) {
    if (!loaded || invalid) return load(conn);
    if (auto ok = apply_pending(conn); !ok) return ok;
    auto version = read_data_version(conn);
    if (!version) return std::unexpected(version.error());
    if (*version != data_version) {
      if (auto ok = merge_external(conn); !ok) return ok;
      data_version = *version;
    }
    // Inside a transaction a new row may still be rolled back: look only between transactions.
    if (sqlite3_get_autocommit(conn.handle()) != 0) return load_newer_rows(conn);
    return {};
  }
};

struct EmbeddingIndex::Scores::Data {
  std::vector<double> query;
  std::uint64_t generation = 0;
  double margin = 0.0;
  Kind query_kind = Kind::Zero;
  // The 32-bit scores of the Screened entries of the query's length, by place in their block.
  std::vector<double> block_scores;
};

EmbeddingIndex::Scores::Scores() = default;
EmbeddingIndex::Scores::~Scores() = default;
EmbeddingIndex::Scores::Scores(Scores&&) noexcept = default;
EmbeddingIndex::Scores& EmbeddingIndex::Scores::operator=(Scores&&) noexcept = default;

EmbeddingIndex::EmbeddingIndex() : impl_(std::make_unique<Impl>()) {}
EmbeddingIndex::~EmbeddingIndex() = default;

void EmbeddingIndex::upsert(std::string_view id, std::int64_t rowid, std::span<const double> values) {
  impl_->upsert(id, rowid, values);
}
bool EmbeddingIndex::erase(std::string_view id) { return impl_->erase(id); }
void EmbeddingIndex::clear() { impl_->clear(); }
std::size_t EmbeddingIndex::size() const { return impl_->entries.size(); }
bool EmbeddingIndex::contains(std::string_view id) const { return impl_->by_id.find(id) != impl_->by_id.end(); }
std::size_t EmbeddingIndex::value_bytes() const {
  std::size_t n = 0;
  for (const auto& [dim, block] : impl_->blocks) n += block.values.size() * sizeof(float);
  return n;
}

StoreResult<void> EmbeddingIndex::load(sql::Connection& conn) { return impl_->load(conn); }
StoreResult<void> EmbeddingIndex::sync(sql::Connection& conn) { return impl_->sync(conn); }
StoreResult<void> EmbeddingIndex::refresh(sql::Connection& conn, std::span<const std::string> ids) {
  if (!impl_->loaded || impl_->invalid) return {};
  if (auto ok = impl_->apply_pending(conn); !ok) return ok;
  return impl_->refresh_ids(conn, ids);
}
void EmbeddingIndex::invalidate() { impl_->invalid = true; }
bool EmbeddingIndex::loaded() const { return impl_->loaded && !impl_->invalid; }

EmbeddingIndex::Scores EmbeddingIndex::score(std::span<const double> query) const {
  const Impl& m = *impl_;
  Scores scores;
  scores.data_ = std::make_unique<Scores::Data>();
  Scores::Data& d = *scores.data_;
  d.query.assign(query.begin(), query.end());
  d.generation = m.generation;
  d.margin = screening_margin(query.size());
  const double qnorm2 = sum_of_squares(query);
  d.query_kind = classify(query.size(), qnorm2);
  if (d.query_kind != Kind::Screened) return scores;
  auto it = m.blocks.find(static_cast<std::uint32_t>(query.size()));
  if (it == m.blocks.end()) return scores;
  const Impl::Block& b = it->second;
  std::vector<float> qf(query.begin(), query.end());
  d.block_scores.resize(b.slots.size());
  scan_block_parallel(qf.data(), b.values.data(), b.norms.data(), b.slots.size(), query.size(), std::sqrt(qnorm2),
                      d.block_scores.data());
  return scores;
}

namespace {

struct Cand {
  std::uint32_t slot;
  double upper;  // the highest the exact score can be
  std::int64_t rowid;
};
bool cand_before(const Cand& a, const Cand& b) {
  if (a.upper != b.upper) return a.upper > b.upper;
  return a.rowid < b.rowid;
}

}  // namespace

StoreResult<std::vector<ScoredId>> EmbeddingIndex::select(sql::Connection& conn, const Scores& given,
                                                          const Selection& sel) {
  Impl& m = *impl_;
  if (sel.limit == 0 || !given.data_) return std::vector<ScoredId>{};
  // Scores taken before the index changed are recomputed from their query.
  Scores recomputed;
  const Scores::Data* dp = given.data_.get();
  if (dp->generation != m.generation) {
    recomputed = score(dp->query);
    dp = recomputed.data_.get();
  }
  const Scores::Data& d = *dp;
  const std::size_t qdim = d.query.size();

  // The highest exact score an entry can have, or no value when it cannot qualify.
  auto upper_of = [&](std::uint32_t slot) -> std::optional<double> {
    const auto& e = m.entries[slot];
    double upper = 0.0;  // other lengths, empty vectors and zero norms: exactly 0
    if (e.dim == qdim && e.kind != Kind::Zero && d.query_kind != Kind::Zero) {
      if (e.kind == Kind::ExactOnly || d.query_kind == Kind::ExactOnly) {
        upper = std::numeric_limits<double>::infinity();
      } else {
        upper = d.block_scores[e.pos] + d.margin;
      }
    }
    if (sel.min_similarity && !(upper >= *sel.min_similarity)) return std::nullopt;
    if (e.id.size() == sel.exclude_id.size() && e.id == sel.exclude_id) return std::nullopt;
    return upper;
  };

  // The best `limit` found so far; the top of the heap is the worst of them.
  auto worse_on_top = [](const Picked& a, const Picked& b) { return better(a, b); };
  std::priority_queue<Picked, std::vector<Picked>, decltype(worse_on_top)> best(worse_on_top);

  // Reads one candidate's stored row and keeps it when it qualifies. False: stop here, nothing
  // later can displace the k-th.
  auto examine = [&](const Cand& c) -> StoreResult<bool> {
    if (best.size() >= sel.limit) {
      const Picked& kth = best.top();
      // Its exact score is at most `upper`, and an equal score loses on row order.
      if (c.upper < kth.score || (c.upper == kth.score && c.rowid > kth.rowid)) return false;
    }
    const std::string& id = m.entries[c.slot].id;
    auto row = read_row(conn, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      m.pending.insert(id);  // the row has gone
      return true;
    }
    if (!m.matches(c.slot, **row)) m.pending.insert(id);
    const double exact = cosine_similarity(d.query, (*row)->values);
    if (sel.min_similarity && !(exact >= *sel.min_similarity)) return true;
    if (sel.exclude_quarantined) {
      auto ok = not_quarantined(conn, id);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return true;
    }
    best.push({id, exact, (*row)->rowid});
    if (best.size() > sel.limit) best.pop();
    return true;
  };

  // First the few most promising candidates, picked in one pass with a bounded heap (a top-k
  // over the whole vault touches no other memory); usually they settle the answer.
  const std::size_t first_batch = sel.limit > std::numeric_limits<std::size_t>::max() - 64 ? sel.limit : sel.limit + 32;
  std::vector<Cand> batch;
  std::size_t total = 0;
  {
    auto worst_on_top = [](const Cand& a, const Cand& b) { return cand_before(a, b); };
    std::priority_queue<Cand, std::vector<Cand>, decltype(worst_on_top)> heap(worst_on_top);
    for (std::uint32_t slot = 0; slot < m.entries.size(); ++slot) {
      auto upper = upper_of(slot);
      if (!upper) continue;
      ++total;
      Cand c{slot, *upper, m.entries[slot].rowid};
      if (heap.size() < first_batch) {
        heap.push(c);
      } else if (cand_before(c, heap.top())) {
        heap.pop();
        heap.push(c);
      }
    }
    batch.reserve(heap.size());
    while (!heap.empty()) {
      batch.push_back(heap.top());
      heap.pop();
    }
    std::reverse(batch.begin(), batch.end());
  }
  bool finished = false;
  for (const Cand& c : batch) {
    auto go_on = examine(c);
    if (!go_on) return std::unexpected(go_on.error());
    if (!*go_on) {
      finished = true;
      break;
    }
  }
  // Rarely more are needed (candidates that did not qualify, rows that had gone): the rest,
  // in order.
  if (!finished && total > batch.size()) {
    std::vector<Cand> rest;
    rest.reserve(total);
    for (std::uint32_t slot = 0; slot < m.entries.size(); ++slot) {
      if (auto upper = upper_of(slot)) rest.push_back({slot, *upper, m.entries[slot].rowid});
    }
    std::sort(rest.begin(), rest.end(), cand_before);
    std::unordered_set<std::uint32_t> done;
    for (const Cand& c : batch) done.insert(c.slot);
    for (const Cand& c : rest) {
      if (done.contains(c.slot)) continue;
      auto go_on = examine(c);
      if (!go_on) return std::unexpected(go_on.error());
      if (!*go_on) break;
    }
  }

  std::vector<Picked> picked;
  picked.reserve(best.size());
  while (!best.empty()) {
    picked.push_back(best.top());
    best.pop();
  }
  std::sort(picked.begin(), picked.end(), better);
  std::vector<ScoredId> out;
  out.reserve(picked.size());
  for (auto& p : picked) out.push_back({std::move(p.id), p.score});
  return out;
}

// ---- the index of a connection ---------------------------------------------------------------

namespace {

constexpr const char* kClientDataName = "tovrel.embedding_index";

void destroy_index(void* p) { delete static_cast<EmbeddingIndex*>(p); }

}  // namespace

EmbeddingIndex& embedding_index(sql::Connection& conn) {
  sqlite3* db = conn.handle();
  if (void* p = sqlite3_get_clientdata(db, kClientDataName)) return *static_cast<EmbeddingIndex*>(p);
  auto* index = new EmbeddingIndex();
  if (sqlite3_set_clientdata(db, kClientDataName, index, destroy_index) != SQLITE_OK) {
    // Only an allocation failure inside SQLite gets here; the destructor has already run.
    std::abort();
  }
  return *index;
}

StoreResult<EmbeddingIndex*> synced_embedding_index(sql::Connection& conn) {
  EmbeddingIndex& index = embedding_index(conn);
  if (auto ok = index.sync(conn); !ok) return std::unexpected(ok.error());
  return &index;
}

StoreResult<void> embedding_index_refresh(sql::Connection& conn, std::span<const std::string> ids) {
  return embedding_index(conn).refresh(conn, ids);
}

void embedding_index_invalidate(sql::Connection& conn) { embedding_index(conn).invalidate(); }

StoreResult<void> warm_embedding_index(sql::Connection& conn) { return embedding_index(conn).sync(conn); }

}  // namespace tovrel
