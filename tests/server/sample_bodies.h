#pragma once
// Body records of the route modules whose records the reader's tests and
// fuzzing drive, so that every kind of field and presence those records use
// is covered (cancelling a tab, kitchen item status, staff PIN and theme,
// guest count). The records live beside their routes.
#include "server/routes/campaigns.h"
#include "server/routes/kds.h"
#include "server/routes/staff.h"
#include "server/routes/tab_cancellation.h"
