/*
 * Carries a save request over to the store's own options, runs save_tovrel on the caller's
 * connection and flattens the outcome into a kind with the fields that belong to it.
 */
#include "routes/memory_save.hpp"

#include "tovrel-format/store_save.hpp"

namespace tovrel::memory_save {

StoreResult<SaveResult> save_memory(sql::Connection& conn, const Tovrel& memory, const SaveRequest& request) {
  SaveOptions options;
  options.embedding = request.embedding;
  options.embedding_model = request.embedding_model;
  // Filled by position, so the pair's order must match the members of AutoLinkSettings; without a
  // pair the option keeps its own default.
  if (request.auto_link) options.auto_link = AutoLinkSettings{request.auto_link->first, request.auto_link->second};
  options.apply_capture_checks = request.apply_capture_checks;
  auto saved = save_tovrel(conn, memory, options);
  if (!saved) return std::unexpected(saved.error());
  SaveResult result;
  if (const auto* d = saved->as<SaveOutcome::Duplicate>()) {
    result.kind = SaveResult::Kind::Duplicate;
    result.matched_id = d->matched_id;
  } else if (const auto* s = saved->as<SaveOutcome::Similar>()) {
    result.kind = SaveResult::Kind::Similar;
    result.matched_id = s->matched_id;
    result.similarity = s->similarity;
  } else if (const auto* n = saved->as<SaveOutcome::Noise>()) {
    result.kind = SaveResult::Kind::Noise;
    result.reason = n->reason;
  }
  return result;
}

}  // namespace tovrel::memory_save
