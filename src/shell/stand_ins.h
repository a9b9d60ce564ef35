#pragma once
// TEMPORARY: definitions of what colleagues deliver in parallel (the database
// bridge, the server commands and the server start), so the dispatcher links and runs before their work is merged.
// Delete this file and its .cpp at merge time and include the real headers.

namespace tavolin {}
