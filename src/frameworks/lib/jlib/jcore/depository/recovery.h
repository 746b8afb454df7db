// Opening a store: from whatever the last process left in the directory to a full pool and whole logs.
#pragma once

#include "jcore/depository/fetch_tasks.h"
#include "jcore/depository/storage.h"

namespace jme::dps {

/// Fills `store` and `tasks`, which are empty. It may itself be killed at any point.
bool recover(storage& store, fetch_tasks& tasks);

}  // namespace jme::dps
