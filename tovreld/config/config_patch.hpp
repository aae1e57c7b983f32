#pragma once
// Applying a configuration patch to the typed configuration, and the lock that makes the
// read-modify-write of config.json one step within the daemon.
#include <expected>
#include <string>

#include "config/config.hpp"
#include "tovrel-core/async.hpp"

namespace tovrel {

// Merges the body into `config`: context, schedule, embedding, summarization, qem and noise
// replace their section whole; sync and digest.llm change member by member, an api_key equal
// to the reply mask keeping the stored key; digest.llm null clears it; an absent member leaves
// its section as it was. A patch that changes sync.server_url (digest.llm.base_url) drops the
// stored key of that section unless it gives the key itself.
void apply_config_patch(PersistedConfig& config, const PatchConfigBody& patch);

// Reads the keys that a patch gives (sync.api_key, digest.llm.api_key) by the rule of every key
// (tovrel-core/credentials.hpp): each loses the white space around it, in place. A key that a
// header cannot carry refuses the patch: the error names the setting. The reply mask is left as
// it is (it keeps the stored key).
std::expected<void, std::string> read_patch_keys(PatchConfigBody& patch);

// One lock for the whole process around every load-merge-write of a vault's config.json, so
// two patches never both read the old file and the second write loses the first one's change.
async::AsyncMutex& config_file_lock();

}  // namespace tovrel
