#include "stored_envelope.hpp"

#include <utility>

#include "row_helpers.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/links.hpp"
#include "tovrel-format/store_read.hpp"
#include "tovrel-format/sync_store.hpp"

namespace tovrel::detail {

namespace {

// A text of n bytes takes at most this many as a JSON string, its quotes aside (a control
// character is written \u00XX); a JSON text written out again at most this many too (1e15 comes
// back as 1000000000000000.0).
constexpr std::size_t kMostBytesPerByte = 6;

// envelope_size_bound of a memory whose texts are all empty and whose other values are at their
// widest: what a memory takes beside its texts, links and embedding.
std::size_t bound_beside_texts() {
  static const std::size_t bound = [] {
    Tovrel widest;
    widest.content.clear();
    widest.content_type.clear();
    widest.scope.clear();
    widest.id.clear();
    widest.project = std::string();
    widest.created_at = UtcTime{std::chrono::seconds{1'714'557'600}} + std::chrono::nanoseconds{123'456'789};
    widest.occurred_at = widest.created_at;
    widest.privacy_level = PrivacyLevel::StrictLocal;
    widest.grounded = false;
    widest.imagined = false;
    widest.valence = -2.2250738585072014e-308;
    return envelope_size_bound(widest, "", "", EnvelopeExtras{});
  }();
  return bound;
}

// A memory's envelope bound, and whether it has links (another takes a comma beside them).
struct Bound {
  std::size_t bytes = 0;
  bool links = false;
};

// A bound of the stored memory `id` from the byte lengths of its texts, its link count and its
// embedding's size, each at the most it could take as written; nothing when it is not stored.
StoreResult<std::optional<Bound>> loose_stored_bound(sql::Connection& conn, std::string_view id) {
  auto st = conn.prepare_cached(
      "SELECT COALESCE(octet_length(t.content), 0) + COALESCE(octet_length(t.context), 0) + "
      "COALESCE(octet_length(t.tags), 0) + octet_length(t.id) + COALESCE(octet_length(t.project), 0) + "
      "COALESCE(octet_length(t.scope), 0) + COALESCE(octet_length(t.content_type), 0), "
      "l.n, l.target_bytes, COALESCE(octet_length(e.embedding), -1), COALESCE(octet_length(e.model), 0) "
      "FROM tovrels t, (SELECT COUNT(*) AS n, COALESCE(SUM(octet_length(target_id)), 0) AS target_bytes "
      "FROM tovrel_links WHERE source_id = ?1) l LEFT JOIN tovrel_embeddings e ON e.tovrel_id = t.id "
      "WHERE t.id = ?1");
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  TOVREL_TRY(s.bind_text(1, id));
  std::optional<Bound> bound;
  auto read = [&]() -> StoreResult<void> {
    auto row = s.step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return {};
    std::int64_t columns[5];
    for (int i = 0; i < 5; ++i) TOVREL_TRY(column_into(s, i, columns[i]));
    const auto size = [](std::int64_t v) { return v < 0 ? std::size_t{0} : static_cast<std::size_t>(v); };
    // The texts at their widest, and room for "[]" and "null" where the row holds none.
    std::size_t b = bound_beside_texts() + kMostBytesPerByte * size(columns[0]) + 2 + 4;
    EnvelopeExtras extras;
    extras.links = size(columns[1]);
    extras.link_bytes = extras.links * envelope_link_bound(0) + kMostBytesPerByte * size(columns[2]);
    if (columns[3] >= 0) {
      extras.embedding_values = size(columns[3]) / sizeof(double);
      extras.embedding_value_bytes = extras.embedding_values * kEnvelopeWidestNumber;
      extras.embedding_model_quoted = 2 + kMostBytesPerByte * size(columns[4]);
    }
    // What the links and the embedding add to a memory that has neither.
    b += envelope_size_bound(Tovrel{}, "", "", extras) - envelope_size_bound(Tovrel{}, "", "", EnvelopeExtras{});
    bound = Bound{b, extras.links > 0};
    return {};
  }();
  s.reset();
  if (!read) return std::unexpected(std::move(read).error());
  return bound;
}

}  // namespace

std::string tags_text(const std::vector<std::string>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, tags[i]);
  }
  out += ']';
  return out;
}

StoreResult<void> add_stored_links(sql::Connection& conn, std::string_view id, EnvelopeExtras& extras) {
  auto links = links_from(conn, id);
  if (!links) return std::unexpected(std::move(links).error());
  for (const TovrelLink& link : *links) {
    ++extras.links;
    extras.link_bytes += envelope_link_size(link);
  }
  return {};
}

void set_embedding(EnvelopeExtras& extras, const std::vector<double>& values, std::string_view model) {
  extras.embedding_values = values.size();
  extras.embedding_value_bytes = 0;
  for (double value : values) extras.embedding_value_bytes += json::double_size(value);
  extras.embedding_model_quoted = json::quoted_size(model);
}

StoreResult<void> set_stored_embedding(sql::Connection& conn, std::string_view id, EnvelopeExtras& extras) {
  auto embedding = read_stored_embedding(conn, id);
  if (!embedding) return std::unexpected(std::move(embedding).error());
  if (*embedding) {
    set_embedding(extras, (*embedding)->values, (*embedding)->model);
  } else {
    extras.embedding_values = 0;
    extras.embedding_value_bytes = 0;
    extras.embedding_model_quoted = 0;
  }
  return {};
}

namespace {

StoreResult<std::optional<Bound>> measured_stored_bound(sql::Connection& conn, std::string_view id) {
  auto st = conn.prepare_cached("SELECT " + std::string(kTovrelColumns) + " FROM tovrels WHERE id = ?1");
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  TOVREL_TRY(s.bind_text(1, id));
  auto more = s.step();
  if (!more) {
    s.reset();
    return std::unexpected(std::move(more).error());
  }
  if (!*more) {
    s.reset();
    return std::optional<Bound>{};
  }
  auto memory = row_to_tovrel(s, CreatedAtRepair::Silent);
  s.reset();
  if (!memory) return std::unexpected(std::move(memory).error());
  EnvelopeExtras extras;
  TOVREL_TRY(add_stored_links(conn, id, extras));
  TOVREL_TRY(set_stored_embedding(conn, id, extras));
  return Bound{envelope_size_bound(*memory, json::dump_compact(memory->context), tags_text(memory->tags), extras),
               extras.links > 0};
}

// The bound of the stored memory `id` with `added(links)` bytes more when that is over
// kMaxEnvelopeBytes; nothing when it is within, or the memory is not stored.
template <class Added>
StoreResult<std::optional<std::size_t>> overflow(sql::Connection& conn, std::string_view id, const Added& added) {
  auto loose = loose_stored_bound(conn, id);
  if (!loose) return std::unexpected(std::move(loose).error());
  if (!*loose || (*loose)->bytes + added((*loose)->links) <= kMaxEnvelopeBytes) return std::optional<std::size_t>{};
  auto exact = measured_stored_bound(conn, id);
  if (!exact) return std::unexpected(std::move(exact).error());
  if (!*exact) return std::optional<std::size_t>{};
  const std::size_t bound = (*exact)->bytes + added((*exact)->links);
  if (bound <= kMaxEnvelopeBytes) return std::optional<std::size_t>{};
  return std::optional<std::size_t>(bound);
}

}  // namespace

StoreResult<std::optional<std::size_t>> stored_envelope_bound(sql::Connection& conn, std::string_view id) {
  auto bound = measured_stored_bound(conn, id);
  if (!bound) return std::unexpected(std::move(bound).error());
  if (!*bound) return std::optional<std::size_t>{};
  return std::optional<std::size_t>((*bound)->bytes);
}

StoreResult<std::optional<std::size_t>> envelope_overflow(sql::Connection& conn, std::string_view id,
                                                          std::size_t added) {
  return overflow(conn, id, [added](bool) { return added; });
}

StoreResult<std::optional<std::size_t>> envelope_overflow(sql::Connection& conn, std::string_view id,
                                                          const TovrelLink& new_link) {
  const std::size_t size = envelope_link_size(new_link);
  return overflow(conn, id, [size](bool links) { return links ? envelope_growth_of_link(size) : size; });
}

namespace {

// The link from `source_id` to the target of `link`, if there is one.
StoreResult<std::optional<TovrelLink>> link_to(sql::Connection& conn, std::string_view source_id,
                                               std::string_view target_id) {
  auto st = conn.prepare_cached("SELECT weight, link_type FROM tovrel_links WHERE source_id = ?1 AND target_id = ?2");
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  TOVREL_TRY(s.bind_text(1, source_id));
  TOVREL_TRY(s.bind_text(2, target_id));
  auto read = [&]() -> StoreResult<std::optional<TovrelLink>> {
    auto row = s.step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return std::optional<TovrelLink>{};
    TovrelLink link{std::string(target_id), 0.0, LinkType::Associative};
    std::string type;
    TOVREL_TRY(column_into(s, 0, link.weight));
    TOVREL_TRY(column_into(s, 1, type));
    link.link_type = read_link_type(type);
    return std::optional<TovrelLink>(std::move(link));
  };
  auto found = read();
  s.reset();
  return found;
}

}  // namespace

StoreResult<std::size_t> link_growth(sql::Connection& conn, std::string_view source_id, const TovrelLink& link) {
  auto replaced = link_to(conn, source_id, link.target_id);
  if (!replaced) return std::unexpected(std::move(replaced).error());
  const std::size_t size = envelope_link_size(link);
  if (*replaced) {
    const std::size_t old_size = envelope_link_size(**replaced);
    return size > old_size ? size - old_size : 0;
  }
  // A new link takes a comma beside the others, if the memory has any.
  auto others = row_exists(conn, "SELECT 1 FROM tovrel_links WHERE source_id = ?1", source_id);
  if (!others) return std::unexpected(std::move(others).error());
  return *others ? envelope_growth_of_link(size) : size;
}

}  // namespace tovrel::detail
