#pragma once
// Pieces shared by the store's own source files.
#include <cstddef>
#include <string_view>
#include <utility>

#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tovrel.hpp"

// Propagates the error of an expression that yields a StoreResult.
#define TOVREL_TRY(expr)                                      \
  do {                                                        \
    if (auto try_result_ = (expr); !try_result_) {            \
      return std::unexpected(std::move(try_result_).error()); \
    }                                                         \
  } while (false)

namespace tovrel::detail {

// The embedding links of a memory from scores already taken against the index (the save
// scores once for the near-duplicate check and the links).
StoreResult<std::size_t> auto_link_with_scores(sql::Connection& conn, EmbeddingIndex& index,
                                               const EmbeddingIndex::Scores& scores, std::string_view id,
                                               std::size_t max_links, double min_similarity);

}  // namespace tovrel::detail
