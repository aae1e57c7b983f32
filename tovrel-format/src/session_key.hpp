#pragma once
// The SQL expression the session index is built on, shared by the schema and the save path.

// The session a stored memory belongs to: its context's top-level "session_id" when that is a
// JSON string, folded to lower case (ASCII only, as LIKE folds). The session index is built on
// exactly this expression, and a query uses the index only when it spells it the same way.
#define TOVREL_SESSION_KEY                                                                     \
  "(CASE WHEN json_valid(context) AND json_type(context, '$.session_id') = 'text' "            \
  "THEN lower(json_extract(context, '$.session_id')) END)"
