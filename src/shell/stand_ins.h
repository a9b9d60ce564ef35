#pragma once
// TEMPORARY: definitions of what colleagues deliver in parallel (the run time,
// the native pool slot, the registry, the database bridge and the server
// commands), so the dispatcher links and runs before their work is merged.
// Delete this file and its .cpp at merge time and include the real headers.

namespace tavolin {}
