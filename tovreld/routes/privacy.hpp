#pragma once
// GET /privacy/audit: what the vault holds (memories by layer, source and project, the oldest
// and newest one with an excerpt, their average age, links, embeddings, the database size),
// the retention setting of config.json, and whether the vault syncs or stays local.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"

namespace tovrel {

// A byte count with one decimal and a unit: B below 1024, then KB, MB and GB, dividing by 1024
// while the value is at least 1024 ("1.5 KB", "1024.0 KB" for 1048575, nothing above GB).
std::string human_size(std::uint64_t bytes);

boost::asio::awaitable<http::Response> get_privacy_audit(AppState state);

std::vector<http::Route> privacy_routes(const AppState& state);

}  // namespace tovrel
