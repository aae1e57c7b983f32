#pragma once
// The commands that assistants run as hooks: `tovrel statusline` (one Markdown line of live
// vault state), `tovrel brief` (a short session brief from the daemon and the last checkpoint)
// and `tovrel checkpoint` (one session-boundary record). None of them ever fails: a failure
// only shortens what they print (checkpoint says on standard error why it kept nothing), and
// the exit status stays 0.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli/cli.hpp"

namespace tovrel {

boost::asio::awaitable<void> run_statusline(cmd::Statusline options);
boost::asio::awaitable<void> run_brief(cmd::Brief options);
boost::asio::awaitable<void> run_checkpoint(cmd::Checkpoint options);

// The status line from the health reply, the sync status reply and the host's input (each
// null when missing or unreadable), without its line feed.
std::string statusline_text(const nlohmann::json& health, const nlohmann::json& sync_status,
                            const nlohmann::json& host);

// Appends one record to the vault's session-boundary file and keeps its last 500 records
// (append_session_boundary_keeping_last: concurrent writers are serialised by a lock on the vault
// directory, so no record is lost before the retention drops it). A directory without tovrels.db
// is no vault: nothing is written. One that fails check_vault_files is refused, and so
// is a boundary file that open_private refuses; the error names the path and what to do.
std::expected<void, std::string> record_checkpoint(const std::filesystem::path& vault_dir,
                                                   const nlohmann::json& hook_input);

}  // namespace tovrel
