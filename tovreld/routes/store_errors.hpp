#pragma once
// Storage failures as API errors.
#include "http/api_error.hpp"
#include "tovrel-core/log_repeats.hpp"
#include "tovrel-format/memory_checks.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// Status 500, code "database_error", a message a user can act on, and the store error's whole
// display text under "details"."debug".
ApiError api_error_from_db(StoreError error);

// Status 500, code "internal_error", the store error's display text as the message.
ApiError internal_store_error(const StoreError& error);

// A memory refused because the vault's other devices could not receive it, with its reason as the
// message: 413 "content_too_large" for its size, 400 "bad_request" for its project, tags, scope or
// content type.
ApiError unsendable_error(const Unsendable& refused);

// The routes' storage failures worth an ERROR line (a write committed but not flushed to the disk):
// one that repeats for every request, as when the vault's directory is gone, is logged once and
// then counted until the operation succeeds again. Keys name the operation ("capture", "import").
log::Repeats& storage_failures();

}  // namespace tovrel
