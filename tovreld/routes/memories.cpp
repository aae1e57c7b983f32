#include "routes/memories.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "http/api_error.hpp"
#include "http/request_body.hpp"
#include "http/query.hpp"
#include "routes/store_errors.hpp"
#include "routes/memory_json.hpp"
#include "state/pending_embedding.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/adapter.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/memory_checks.hpp"
#include "tovrel-format/qem.hpp"
#include "tovrel-format/store_fetch.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/store_sync.hpp"
#include "tovrel-format/stored_embeddings.hpp"
#include "tovrel-format/tombstones.hpp"

namespace tovrel {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tovreld::routes::memories";
// A semantic capture needs at least this many bytes of content to be embedded.
constexpr std::size_t kMinEmbedBytes = 101;

// ---- body readers -------------------------------------------------------------

std::expected<nlohmann::json, json::ParseError> read_any(const json::Value& v) { return json::to_nlohmann(v); }

// ---- small helpers -----------------------------------------------------------

ApiError memory_not_found(std::string_view id) {
  return new_api_error("memory_not_found", "No memory found with id: " + std::string(id), 404);
}

void observe(const AppState& state, Tovrel memory) {
  if (state.qem) state.qem->qem_observe(to_recall_candidate(std::move(memory)));
}

// Content, a project, tags, a scope or a content type over the limits every device takes: a
// memory stored with them could not reach the vault's other devices, so they are refused wherever
// a memory would be stored. They are checked before anything else is done; the save then measures
// the memory as it would store it (numbers written out, a project taken from the context, a tag
// added when it is marked as noise). A capture's tags are not among them: it cuts them.
std::optional<ApiError> unsendable_fields(std::optional<std::string_view> content,
                                          std::optional<std::string_view> project,
                                          const std::optional<std::vector<std::string>>& tags,
                                          const std::optional<std::string>& scope,
                                          const std::optional<std::string>& content_type) {
  if (content) {
    if (auto refused = content_size_rejection(*content)) {
      return unsendable_error({Unsendable::Limit::Content, std::move(*refused)});
    }
  }
  if (auto refused = project_size_rejection(project)) {
    return unsendable_error({Unsendable::Limit::Project, std::move(*refused)});
  }
  const std::span<const std::string> listed =
      tags ? std::span<const std::string>(*tags) : std::span<const std::string>();
  if (auto refused = held_fields_rejection(listed, scope.value_or(""), content_type.value_or(""))) {
    return unsendable_error({Unsendable::Limit::Fields, std::move(*refused)});
  }
  return std::nullopt;
}

// The store's refusal of a memory that the vault's other devices could not receive, if it was one.
std::optional<ApiError> refused_as_unsendable(const SaveOutcome& outcome) {
  if (const auto* refused = outcome.as<SaveOutcome::Unsendable>()) return unsendable_error(*refused);
  return std::nullopt;
}

// A field of a stored memory past a bound that holds now: an earlier version kept memories with
// more tags, or a longer scope, than a memory may hold today. The vault saves no memory past a
// bound (its other devices could not take it), so an edit that leaves such a field as it is cannot
// be saved. The refusal says which field is past which bound, and what to send to bring it within.
struct HeldExcess {
  std::string what;        // "the memory holds 100 tags, more than the 64 a memory may hold"
  std::string_view field;  // the member of PATCH /memories/{id} that brings it within
  std::string within;      // what that member may hold: "at most 64 tags"
};

// The fields an edit sets; those it leaves as they are are the ones checked.
struct SentFields {
  bool content = false;
  bool project = false;
  bool tags = false;
  bool scope = false;
  bool content_type = false;
};

// The first field of `memory` that `sent` leaves as it is and that is past its bound, in the order
// the save checks them.
std::optional<HeldExcess> held_excess(const Tovrel& memory, const SentFields& sent) {
  auto bytes_over = [](std::string_view name, std::size_t size, std::size_t bound, std::string_view field) {
    return HeldExcess{fmt::format("the memory's {} is {} bytes, more than the {} bytes a memory's {} may hold", name,
                                  size, bound, name),
                      field, fmt::format("at most {} bytes", bound)};
  };
  if (!sent.content && memory.content.size() > kMaxContentBytes) {
    return bytes_over("content", memory.content.size(), kMaxContentBytes, "content");
  }
  if (!sent.project && memory.project && memory.project->size() > kMaxProjectBytes) {
    return bytes_over("project", memory.project->size(), kMaxProjectBytes, "project");
  }
  if (!sent.tags) {
    if (memory.tags.size() > kMaxTags) {
      return HeldExcess{fmt::format("the memory holds {} tags, more than the {} a memory may hold", memory.tags.size(),
                                    kMaxTags),
                        "tags", fmt::format("at most {} tags", kMaxTags)};
    }
    for (std::size_t i = 0; i < memory.tags.size(); ++i) {
      if (memory.tags[i].size() > kMaxTagBytes) {
        return HeldExcess{fmt::format("tag {} of the memory is {} bytes, more than the {} bytes a tag may hold", i + 1,
                                      memory.tags[i].size(), kMaxTagBytes),
                          "tags", fmt::format("no tag over {} bytes", kMaxTagBytes)};
      }
    }
  }
  if (!sent.scope && memory.scope.size() > kMaxScopeBytes) {
    return bytes_over("scope", memory.scope.size(), kMaxScopeBytes, "scope");
  }
  if (!sent.content_type && memory.content_type.size() > kMaxContentTypeBytes) {
    return bytes_over("content type", memory.content_type.size(), kMaxContentTypeBytes, "content_type");
  }
  return std::nullopt;
}

// The refusal of an edit of PATCH /memories/{id} that leaves `excess` as it is.
ApiError held_excess_error(const HeldExcess& excess) {
  return new_api_error("bad_request",
                       fmt::format("{}: send \"{}\" holding {} to edit it", excess.what, excess.field, excess.within),
                       400);
}

MemoryView skipped_view(Tovrel memory, std::string reason, std::optional<std::string> matched_id) {
  MemoryView view = memory_view(std::move(memory));
  view.skipped = true;
  view.skip_reason = std::move(reason);
  view.matched_id = std::move(matched_id);
  return view;
}

}  // namespace

// ---- body readers ---------------------------------------------------------------

std::expected<CaptureBody, json::ParseError> read_capture_body(const json::Value& value) {
  auto fields = json::RecordFields::read(value, "CaptureBody",
                                         {"content", "layer", "source", "context", "tags", "valence", "strength",
                                          "privacy_level", "project", "agent_id", "imagined", "scope", "content_type",
                                          "occurred_at"});
  if (!fields) return std::unexpected(fields.error());
  CaptureBody body;
  auto content = json::read_required(value, *fields, 0, "content", json::read_string);
  if (!content) return std::unexpected(content.error());
  body.content = std::move(*content);
  TOVREL_TRY(read_optional(*fields, 1, body.layer, json::read_string));
  TOVREL_TRY(read_optional(*fields, 2, body.source, json::read_string));
  TOVREL_TRY(read_optional(*fields, 3, body.context, read_any));
  TOVREL_TRY(read_optional(*fields, 4, body.tags, json::read_string_list));
  TOVREL_TRY(read_optional(*fields, 5, body.valence, json::read_f64));
  TOVREL_TRY(read_optional(*fields, 6, body.strength, json::read_f64));
  TOVREL_TRY(read_optional(*fields, 7, body.privacy_level, json::read_string));
  TOVREL_TRY(read_optional(*fields, 8, body.project, json::read_string));
  TOVREL_TRY(read_optional(*fields, 9, body.agent_id, json::read_string));
  TOVREL_TRY(read_optional(*fields, 10, body.imagined, json::read_bool));
  TOVREL_TRY(read_optional(*fields, 11, body.scope, json::read_string));
  TOVREL_TRY(read_optional(*fields, 12, body.content_type, json::read_string));
  TOVREL_TRY(read_optional(*fields, 13, body.occurred_at, json::read_string));
  return body;
}

std::expected<PatchBody, json::ParseError> read_patch_body(const json::Value& value) {
  auto fields = json::RecordFields::read(value, "PatchBody",
                                         {"content", "tags", "valence", "strength", "layer", "project",
                                          "privacy_level", "scope", "content_type", "occurred_at"});
  if (!fields) return std::unexpected(fields.error());
  PatchBody body;
  TOVREL_TRY(read_optional(*fields, 0, body.content, json::read_string));
  TOVREL_TRY(read_optional(*fields, 1, body.tags, json::read_string_list));
  TOVREL_TRY(read_optional(*fields, 2, body.valence, json::read_f64));
  TOVREL_TRY(read_optional(*fields, 3, body.strength, json::read_f64));
  TOVREL_TRY(read_optional(*fields, 4, body.layer, json::read_string));
  TOVREL_TRY(read_optional(*fields, 5, body.project, json::read_string));
  TOVREL_TRY(read_optional(*fields, 6, body.privacy_level, json::read_string));
  TOVREL_TRY(read_optional(*fields, 7, body.scope, json::read_string));
  TOVREL_TRY(read_optional(*fields, 8, body.content_type, json::read_string));
  TOVREL_TRY(read_optional(*fields, 9, body.occurred_at, json::read_string));
  return body;
}

// ---- POST /memories ----------------------------------------------------------------

// The memory a duplicate or similar capture was matched to.
static std::string matched_id_of(const SaveOutcome& outcome) {
  if (const auto* duplicate = outcome.as<SaveOutcome::Duplicate>()) return duplicate->matched_id;
  if (const auto* similar = outcome.as<SaveOutcome::Similar>()) return similar->matched_id;
  return {};
}

namespace {

// A capture on its way into the vault; owned by its write, which may outlive the request.
struct CaptureWork {
  Tovrel memory;
  SaveOptions save;
  std::optional<SaveOutcome> saved;  // set by each run of the write
  std::optional<Tovrel> shown;       // the stored or matched memory as read back
  bool committed = false;
};

SharedStore::BatchedWrite capture_write(const AppState& state, std::shared_ptr<CaptureWork> work) {
  SharedStore::BatchedWrite write;
  write.write = [work](sql::Connection& conn) -> StoreResult<void> {
    work->saved.reset();
    work->shown.reset();
    auto result = save_tovrel_in_group(conn, work->memory, work->save);
    if (!result) return std::unexpected(result.error());
    work->saved = std::move(*result);
    if (work->saved->as<SaveOutcome::Noise>() == nullptr && work->saved->as<SaveOutcome::Unsendable>() == nullptr) {
      const bool stored = work->saved->stored();
      bump_route_metric(conn, stored ? "capture_tokens" : "dedup_tokens", work->memory.content);
      auto read = get_tovrel(conn, stored ? work->memory.id : matched_id_of(*work->saved));
      if (!read) return std::unexpected(read.error());
      work->shown = std::move(*read);
    }
    return {};
  };
  // The full-text row of a stored memory is written after the group's last savepoint.
  write.finish = [work](sql::Connection& conn) -> StoreResult<void> {
    if (!work->saved || !work->saved->stored()) return {};
    return write_fulltext_row(conn, work->memory.id);
  };
  // The save tells the embedding index about its row once its own part is done; a rollback
  // afterwards must take the row out again.
  write.undo = [work](sql::Connection& conn) {
    if (!work->save.embedding) return;
    const std::string ids[] = {work->memory.id};
    (void)embedding_index_refresh(conn, ids);
  };
  write.committed = [state, work] {
    work->committed = true;
    if (!work->saved->stored()) return;
    observe(state, *work->shown);
    if (state.events) {
      state.events->send(
          VaultEvent{CaptureEvent{tovrel_to_json(*work->shown), format_store_time(work->shown->created_at)}});
    }
  };
  return write;
}

}  // namespace

asio::awaitable<http::Response> capture_memory(AppState state, const http::Request& request) {
  auto read = read_json_body<CaptureBody>(request, read_capture_body);
  if (!read) co_return to_response(read.error());
  CaptureBody& body = *read;
  if (auto refused = unsendable_fields(body.content, body.project, std::nullopt, body.scope, body.content_type)) {
    co_return to_response(*refused);
  }

  const Layer layer = body.layer ? parse_layer(*body.layer).value_or(Layer::Episodic) : Layer::Episodic;
  const SourceKind source =
      body.source ? parse_source_kind(*body.source).value_or(SourceKind::Interaction) : SourceKind::Interaction;
  const PrivacyLevel privacy = [&] {
    if (!body.privacy_level) return PrivacyLevel::StrictLocal;
    auto level = parse_privacy_level(*body.privacy_level);
    return level.value_or(PrivacyLevel::StrictLocal);
  }();

  nlohmann::json context = body.context ? std::move(*body.context) : nlohmann::json::object();
  Tovrel memory = body.imagined.value_or(false) ? Tovrel::make_imagined(body.content, std::move(context))
                                                : Tovrel::make(body.content, source, std::move(context));
  memory.layer = layer;
  memory.privacy_level = privacy;
  if (body.valence) memory.valence = std::clamp(*body.valence, -1.0, 1.0);
  if (body.strength) memory.strength = std::clamp(*body.strength, 0.0, 1.0);
  if (body.tags) memory.tags = std::move(*body.tags);
  if (body.project) memory.project = std::move(*body.project);
  if (body.agent_id) memory.agent_id = std::move(*body.agent_id);
  if (body.scope) memory.scope = std::move(*body.scope);
  if (body.content_type) memory.content_type = std::move(*body.content_type);
  if (body.occurred_at) {
    if (auto at = parse_rfc3339(*body.occurred_at)) memory.occurred_at = *at;
  }

  // A source the vault ignores is answered without touching it.
  const std::string_view source_name = source_kind_text(source);
  for (const std::string& ignored : state.noise_ignored_sources) {
    if (ignored == source_name) {
      MemoryView view = skipped_view(std::move(memory), "ignored source: " + std::string(source_name), std::nullopt);
      co_return memory_view_reply(view);
    }
  }

  // The embedding depends on the text alone: it is computed before the store lock is taken,
  // so other requests are not held up by it.
  SaveOptions save;
  save.apply_capture_checks = true;
  if (state.embedder && state.embedder->dimensions() != 0 && memory.content.size() >= kMinEmbedBytes &&
      memory.layer == Layer::Semantic) {
    auto embedded = co_await embed_off_workers(state.embedder, memory.content);
    if (!embedded) {
      log::warn(kTarget, "Embedding generation failed for capture: " + embedded.error());
    } else if (!embedded->empty()) {
      save.embedding = std::move(*embedded);
      save.embedding_model = std::string(state.embedder->model_id());
      save.auto_link = state.auto_link;
    }
  }

  // The save, its token counter and the read-back (which counts a retrieval) commit together,
  // in one transaction with the captures of other clients waiting at the same time, and the
  // reply waits for the flush of the log that covers that commit.
  auto work = std::make_shared<CaptureWork>(CaptureWork{std::move(memory), std::move(save), {}, {}});
  auto written = co_await state.store->write_together(capture_write(state, work));
  if (!written) {
    if (work->committed) {
      const std::string failure =
          "A capture was committed but could not be flushed to the disk: " + written.error().to_string();
      if (storage_failures().failed(kTarget, "capture", failure)) log::error(kTarget, failure);
    }
    co_return to_response(api_error_from_db(written.error()));
  }
  storage_failures().succeeded("capture");
  Tovrel& memory_in = work->memory;
  std::optional<SaveOutcome>& saved = work->saved;
  std::optional<Tovrel>& shown = work->shown;

  if (auto refused = refused_as_unsendable(*saved)) co_return to_response(*refused);
  MemoryView view;
  if (saved->stored()) {
    view = memory_view(std::move(*shown));
  } else if (const auto* noise = saved->as<SaveOutcome::Noise>()) {
    view = skipped_view(std::move(memory_in), noise->reason, std::nullopt);
  } else {
    const auto* similar = saved->as<SaveOutcome::Similar>();
    const std::string matched_id = matched_id_of(*saved);
    std::string reason = similar == nullptr ? "duplicate of " + matched_id
                                            : fmt::format("similar to {} (cosine {:.2f})", matched_id, similar->similarity);
    view = skipped_view(std::move(*shown), std::move(reason), matched_id);
  }
  co_return memory_view_reply(view);
}

// ---- GET /memories/{id} ---------------------------------------------------------------

asio::awaitable<http::Response> get_memory(AppState state, std::string id, const http::Headers& headers) {
  SharedStore::Guard guard = co_await state.store->lock();
  TovrelStore& store = *guard;

  auto fetched = co_await store.with_connection_async([&](sql::Connection& conn) { return get_tovrel(conn, id); });
  if (!fetched) {
    co_return to_response(fetched.error().kind() == StoreError::Kind::NotFound ? memory_not_found(id)
                                                                          : api_error_from_db(fetched.error()));
  }

  // Every delivery of a memory's content leaves a row in the access ledger.
  const AccessEvent event{id, request_client_name(headers), AccessOp::Get, std::nullopt};
  auto recorded = co_await store.with_connection_async(
      [&](sql::Connection& conn) { return record_access_events(conn, std::span<const AccessEvent>(&event, 1)); });
  if (!recorded) {
    log::warn(kTarget, "Failed to record access event",
              {{"memory_id", id}, {"op", "get"}, {"error", recorded.error().to_string()}});
  }

  MemoryView view = memory_view(std::move(*fetched));
  guard.unlock();
  co_return memory_view_reply(view);
}

// ---- PATCH /memories/{id} ----------------------------------------------------------

asio::awaitable<http::Response> patch_memory(AppState state, std::string id, const http::Request& request) {
  auto read = read_json_body<PatchBody>(request, read_patch_body);
  if (!read) co_return to_response(read.error());
  PatchBody& body = *read;
  if (auto refused = unsendable_fields(body.content, body.project, body.tags, body.scope, body.content_type)) {
    co_return to_response(*refused);
  }

  SharedStore::Guard guard = co_await state.store->lock();
  TovrelStore& store = *guard;

  auto fetched = co_await store.with_connection_async([&](sql::Connection& conn) { return get_tovrel(conn, id); });
  if (!fetched) co_return to_response(new_api_error("not_found", fetched.error().to_string(), 404));
  Tovrel memory = std::move(*fetched);
  const SentFields sent{body.content.has_value(), body.project.has_value(), body.tags.has_value(),
                        body.scope.has_value(), body.content_type.has_value()};

  const bool content_changed = body.content && *body.content != memory.content;
  if (body.content) memory.content = std::move(*body.content);
  if (body.tags) memory.tags = std::move(*body.tags);
  if (body.valence) memory.valence = std::clamp(*body.valence, -1.0, 1.0);
  if (body.strength) memory.strength = std::clamp(*body.strength, 0.0, 1.0);
  if (body.layer) {
    auto layer = parse_layer(*body.layer);
    if (!layer) co_return to_response(new_api_error("bad_request", "invalid layer: " + *body.layer, 400));
    memory.layer = *layer;
  }
  if (body.project) memory.project = std::move(*body.project);
  if (body.privacy_level) {
    auto level = parse_privacy_level(*body.privacy_level);
    if (!level) {
      co_return to_response(new_api_error("bad_request", "invalid privacy_level: " + *body.privacy_level, 400));
    }
    memory.privacy_level = *level;
  }
  if (body.scope) memory.scope = std::move(*body.scope);
  if (body.content_type) memory.content_type = std::move(*body.content_type);
  if (body.occurred_at) {
    if (auto at = parse_rfc3339(*body.occurred_at)) memory.occurred_at = *at;
  }
  memory.modified_at = clock_now();
  if (auto excess = held_excess(memory, sent)) co_return to_response(held_excess_error(*excess));

  // A vector that describes the old text would keep vector search, related memories and the
  // near-duplicate test matching what the memory no longer says: embed the new text, or drop the
  // stale vector when that is not possible.
  SaveOptions save;
  save.apply_capture_checks = false;
  bool drop_stale_embedding = false;
  if (content_changed) {
    auto had = co_await store.with_connection_async(
        [&](sql::Connection& conn) { return has_stored_embedding(conn, id); });
    if (!had) co_return to_response(internal_store_error(had.error()));
    if (*had) {
      drop_stale_embedding = true;
      if (state.embedder && state.embedder->dimensions() != 0) {
        auto embedded = co_await embed_off_workers(state.embedder, memory.content);
        if (!embedded) {
          log::warn(kTarget, "Embedding generation failed for edited memory: " + embedded.error(), {{"id", id}});
        } else if (!embedded->empty()) {
          save.embedding = std::move(*embedded);
          save.embedding_model = std::string(state.embedder->model_id());
          drop_stale_embedding = false;
        }
      }
    }
  }

  auto saved = co_await store.with_connection_async(
      [&](sql::Connection& conn) { return save_tovrel(conn, memory, save); });
  if (!saved) co_return to_response(internal_store_error(saved.error()));
  if (auto refused = refused_as_unsendable(*saved)) co_return to_response(*refused);

  if (drop_stale_embedding) {
    auto dropped = co_await store.with_connection_async(
        [&](sql::Connection& conn) { return delete_stored_embedding(conn, id); });
    if (!dropped) {
      log::warn(kTarget, "Failed to drop the embedding of an edited memory",
                {{"id", id}, {"error", dropped.error().to_string()}});
    }
  }

  auto reread = co_await store.with_connection_async([&](sql::Connection& conn) { return get_tovrel(conn, id); });
  if (!reread) co_return to_response(internal_store_error(reread.error()));
  observe(state, *reread);
  MemoryView view = memory_view(std::move(*reread));
  guard.unlock();
  co_return memory_view_reply(view);
}

// ---- DELETE /memories/{id} --------------------------------------------------------------

asio::awaitable<http::Response> delete_memory(AppState state, std::string id) {
  SharedStore::Guard guard = co_await state.store->lock();
  TovrelStore& store = *guard;

  auto deleted =
      co_await store.with_connection_async([&](sql::Connection& conn) { return delete_tovrel(conn, id, true); });
  if (!deleted) {
    co_return to_response(deleted.error().kind() == StoreError::Kind::NotFound ? memory_not_found(id)
                                                                          : api_error_from_db(deleted.error()));
  }
  if (state.qem) state.qem->qem_forget(id);
  guard.unlock();
  co_return json_reply(nlohmann::json{{"ok", true}});
}

// ---- POST /memories/{id}/ground and /mark-noise -------------------------------------------

namespace {

enum class Mark { Ground, Noise };

asio::awaitable<http::Response> mark_memory(AppState state, std::string id, Mark mark) {
  SharedStore::Guard guard = co_await state.store->lock();
  TovrelStore& store = *guard;

  auto fetched = co_await store.with_connection_async([&](sql::Connection& conn) { return get_tovrel(conn, id); });
  if (!fetched) co_return to_response(new_api_error("not_found", fetched.error().to_string(), 404));
  Tovrel memory = std::move(*fetched);
  // The mark saves the memory as it is but for its flags, its layer and perhaps one more tag: a
  // field an earlier version kept past its bound is brought within by an edit first.
  if (auto excess = held_excess(memory, SentFields{})) {
    co_return to_response(new_api_error(
        "bad_request",
        fmt::format("{}: edit it first (PATCH /memories/{} with \"{}\" holding {})", excess->what, id, excess->field,
                    excess->within),
        400));
  }

  if (mark == Mark::Noise) {
    memory.imagined = true;
    memory.grounded = false;
    memory.layer = Layer::Imagined;
    if (std::find(memory.tags.begin(), memory.tags.end(), "noise") == memory.tags.end()) {
      if (memory.tags.size() >= kMaxTags) {
        co_return to_response(new_api_error(
            "bad_request",
            fmt::format("marking the memory as noise would give it a tag more (\"noise\"), {} in all, more than the {} "
                        "a memory may hold: edit it first (PATCH /memories/{} with \"tags\" holding at most {} tags)",
                        memory.tags.size() + 1, kMaxTags, id, kMaxTags - 1),
            400));
      }
      memory.tags.emplace_back("noise");
    }
  } else {
    memory.grounded = true;
  }
  memory.modified_at = clock_now();

  SaveOptions save;
  save.apply_capture_checks = false;
  auto saved = co_await store.with_connection_async(
      [&](sql::Connection& conn) { return save_tovrel(conn, memory, save); });
  if (!saved) co_return to_response(internal_store_error(saved.error()));
  if (auto refused = refused_as_unsendable(*saved)) co_return to_response(*refused);

  auto reread = co_await store.with_connection_async([&](sql::Connection& conn) { return get_tovrel(conn, id); });
  if (!reread) co_return to_response(internal_store_error(reread.error()));
  observe(state, *reread);
  MemoryView view = memory_view(std::move(*reread));
  guard.unlock();
  co_return memory_view_reply(view);
}

}  // namespace

asio::awaitable<http::Response> ground_memory(AppState state, std::string id) {
  co_return co_await mark_memory(std::move(state), std::move(id), Mark::Ground);
}

asio::awaitable<http::Response> mark_memory_noise(AppState state, std::string id) {
  co_return co_await mark_memory(std::move(state), std::move(id), Mark::Noise);
}

// ---- the route group -----------------------------------------------------------------

std::vector<http::Route> memory_routes(const AppState& state) {
  auto param = [](const http::Request& r) {
    auto it = r.params.find("id");
    return it == r.params.end() ? std::string() : it->second;
  };
  std::vector<http::Route> routes;
  routes.push_back({"POST", "/memories", [state](http::Request& r) { return capture_memory(state, r); }});
  routes.push_back({"GET", "/memories/{id}",
                    [state, param](http::Request& r) { return get_memory(state, param(r), r.headers); }});
  routes.push_back(
      {"PATCH", "/memories/{id}", [state, param](http::Request& r) { return patch_memory(state, param(r), r); }});
  routes.push_back(
      {"DELETE", "/memories/{id}", [state, param](http::Request& r) { return delete_memory(state, param(r)); }});
  routes.push_back({"POST", "/memories/{id}/ground",
                    [state, param](http::Request& r) { return ground_memory(state, param(r)); }});
  routes.push_back({"POST", "/memories/{id}/mark-noise",
                    [state, param](http::Request& r) { return mark_memory_noise(state, param(r)); }});
  return routes;
}

}  // namespace tovrel
