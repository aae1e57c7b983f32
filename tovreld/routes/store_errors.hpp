#pragma once
// Storage failures as API errors.
#include "http/api_error.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// Status 500, code "database_error", a message a user can act on, and the store error's whole
// display text under "details"."debug".
ApiError api_error_from_db(StoreError error);

}  // namespace tovrel
